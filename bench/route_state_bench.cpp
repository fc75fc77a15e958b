// The state file's costs where the relay meets them: a Put on the DHCPACK
// path, the Flush of a second's changes (one fdatasync), and reading
// 100,000 records at start-up. The file lives in the folder of
// TALLOWGATE_BENCH_DIR (default /tmp): its disk sets the sync's cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "relay/route_state_file.h"

namespace {

using tallowgate::IPAddr;
using tallowgate::relay::RouteRecord;
using tallowgate::relay::RouteStateFile;

RouteRecord Host(uint32_t n, int64_t deadline) {
  RouteRecord r;
  r.Prefix = IPAddr::V4(10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n));
  r.PrefixLen = 32;
  r.Interface = "eth1";
  r.Tag = {static_cast<uint16_t>(100 + n % 3000), static_cast<uint16_t>(n % 4000)};
  r.MTU = {1500, 1500};
  r.Deadline = deadline;
  return r;
}

std::string TempPath() {
  const char* dir = std::getenv("TALLOWGATE_BENCH_DIR");
  return std::string(dir ? dir : "/tmp") + "/tallowgate-route-state-bench." + std::to_string(getpid());
}

std::unique_ptr<RouteStateFile> Fresh(const std::string& path) {
  std::filesystem::remove(path);
  return std::move(RouteStateFile::Open(path)->first);
}

// One renewal recorded among 100,000 routes: what the DHCPACK path pays.
// The changes are flushed (untimed) every 10,000, as the loop's timer
// flushes them every second.
void BM_Put(benchmark::State& state) {
  const std::string path = TempPath();
  auto file = Fresh(path);
  int64_t deadline = 1767225600;
  uint32_t n = 0;
  for (auto _ : state) {
    file->Put(Host(n % 100000, deadline));
    if (++n % 100000 == 0) ++deadline;
    if (n % 10000 == 0) {
      state.PauseTiming();
      if (!file->Flush()) state.SkipWithError("flush failed");
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove(path);
}
BENCHMARK(BM_Put);

// A second's changes (state.range(0) renewals) appended and synced, over a
// file holding 100,000 routes.
void BM_FlushOfASecond(benchmark::State& state) {
  const std::string path = TempPath();
  auto file = Fresh(path);
  for (uint32_t n = 0; n < 100000; ++n) file->Put(Host(n, 1767225600));
  if (!file->Flush()) state.SkipWithError("flush failed");
  uint32_t n = 0;
  int64_t deadline = 1767225601;
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t i = 0; i < state.range(0); ++i, ++n) file->Put(Host(n % 100000, deadline + n / 100000));
    state.ResumeTiming();
    if (!file->Flush()) state.SkipWithError("flush failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::filesystem::remove(path);
}
BENCHMARK(BM_FlushOfASecond)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start-up: reading a compact file of 100,000 routes.
void BM_Open100k(benchmark::State& state) {
  const std::string path = TempPath();
  {
    auto file = Fresh(path);
    for (uint32_t n = 0; n < 100000; ++n) file->Put(Host(n, 1767225600));
    if (!file->Flush()) state.SkipWithError("flush failed");
  }
  for (auto _ : state) benchmark::DoNotOptimize(RouteStateFile::Open(path));
  state.SetItemsProcessed(state.iterations() * 100000);
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  std::filesystem::remove(path);
}
BENCHMARK(BM_Open100k)->Unit(benchmark::kMillisecond);

}  // namespace
