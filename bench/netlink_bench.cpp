// Route replacements per second: through the relay's rtnetlink client, and
// the same replacements done by one `ip -batch` process. Runs in a network
// namespace of its own (needs root); a fixed number of routes per
// iteration and a fixed number of iterations keep it bounded.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "netlink/client.h"
#include "netlink/route.h"
#include "netlink/rtnl.h"

namespace tallowgate::netlink {
namespace {

constexpr int kRoutes = 1000;
constexpr int kIterations = 10;

// The client of every benchmark, opened by Setup in its namespace.
std::unique_ptr<SocketClient> g_client;

IPAddr Nth(int i) { return IPAddr::V4(198, 18, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)); }

// Moves the process's main thread into a fresh namespace with one customer
// link, custs.100, up. Empty on success, else why not.
const std::string& Setup() {
  static const std::string why = [] () -> std::string {
    if (geteuid() != 0) return "needs root";
    if (unshare(CLONE_NEWNET) != 0) return "cannot make a network namespace";
    if (std::system("ip link set lo up && ip link add name custs.100 type veth peer name peer100 && "
                    "ip link set custs.100 up && ip link set peer100 up") != 0)
      return "cannot make the customer link";
    // The client's socket belongs to the namespace it is opened in.
    auto client = SocketClient::Open();
    if (!client) return client.error().Message();
    g_client = std::move(*client);
    return "";
  }();
  return why;
}

void BM_ReplaceThroughClient(benchmark::State& state) {
  if (!Setup().empty()) return state.SkipWithError(Setup().c_str());
  Client* client = g_client.get();
  auto index = GetLinkByName(*client, "custs.100");
  if (!index) return state.SkipWithError(index.error().Message().c_str());
  for (auto _ : state) {
    for (int i = 0; i < kRoutes; ++i) {
      auto done = ReplaceRoute(*client, RouteSpec{Nth(i), 32, {}, {}, index->Index});
      if (!done) return state.SkipWithError(done.error().Message().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRoutes);
}
BENCHMARK(BM_ReplaceThroughClient)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

// The relay's whole path: the customer link looked up by name, then the
// replacement.
void BM_AddRoute(benchmark::State& state) {
  if (!Setup().empty()) return state.SkipWithError(Setup().c_str());
  for (auto _ : state) {
    for (int i = 0; i < kRoutes; ++i) {
      auto done = AddRoute(*g_client, {.Prefix = Nth(i), .PrefixLen = 32, .Outer = 100, .Inner = 0,
                                       .Parent = "peer100", .MTU = MTUConfig{}});
      if (!done) return state.SkipWithError(done.error().Message().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRoutes);
}
BENCHMARK(BM_AddRoute)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReplaceThroughIpBatch(benchmark::State& state) {
  if (!Setup().empty()) return state.SkipWithError(Setup().c_str());
  const std::string file = "/tmp/tallowgate-route-batch-" + std::to_string(getpid());
  {
    std::ofstream out(file);
    for (int i = 0; i < kRoutes; ++i)
      out << "route replace " << Nth(i).String() << "/32 dev custs.100 proto boot\n";
  }
  const std::string command = "ip -batch " + file;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      std::remove(file.c_str());
      return state.SkipWithError("ip -batch failed");
    }
  }
  std::remove(file.c_str());
  state.SetItemsProcessed(state.iterations() * kRoutes);
}
BENCHMARK(BM_ReplaceThroughIpBatch)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tallowgate::netlink
