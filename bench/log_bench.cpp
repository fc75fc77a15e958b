// Cost of log events: an inert event (below the minimum level) must not
// allocate at all; active events in both layouts into a writer that
// discards, and the sink's Write.
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "log/log.h"
#include "log/logger.h"
#include "log/nonblock.h"
#include "log/output.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// Counts every allocation of the process, so the benchmarks can report
// allocations per event.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// GCC takes the free of a pointer from the replaced operator new for a
// mismatch; with the replacement operator new above it is the match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tallowgate::log {
namespace {

const std::vector<std::string> kNames{"eth1", "eth2"};

void Emit() {
  AtDebug()
      .Str("vlan", "100.200")
      .Str("giaddr", "192.0.2.1")
      .Int("len", 342)
      .Bool("ipv6", false)
      .Dur("took", std::chrono::microseconds(250))
      .Strs("interfaces", kNames)
      .Msg("Forwarded DHCPv4 to server");
}

// Returns the allocations made by the events.
uint64_t Run(benchmark::State& state) {
  const uint64_t before = g_allocs.load();
  for (auto _ : state) Emit();
  const uint64_t allocs = g_allocs.load() - before;
  state.counters["allocs_per_event"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  return allocs;
}

void BM_InactiveEvent(benchmark::State& state) {
  testing::OverrideWriter([](std::string_view) {});
  Init({.FilterDirectives = "warn", .JSONOutput = true});
  if (Run(state) != 0) state.SkipWithError("an inactive event allocated");
}
BENCHMARK(BM_InactiveEvent);

void BM_ActiveEvent(benchmark::State& state) {
  testing::OverrideWriter([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  Init({.FilterDirectives = "debug", .JSONOutput = state.range(0) == 1, .WithTimestamps = true});
  Run(state);
  state.SetLabel(state.range(0) == 1 ? "json" : "console");
}
BENCHMARK(BM_ActiveEvent)->Arg(1)->Arg(0);

void BM_SinkWrite(benchmark::State& state) {
  NonBlockingWriter w([](std::string_view) {}, 4096);
  const std::string line(160, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(w.Write(line));
  state.counters["dropped"] = static_cast<double>(w.Dropped());
}
BENCHMARK(BM_SinkWrite)->Threads(1)->Threads(2);

}  // namespace
}  // namespace tallowgate::log
