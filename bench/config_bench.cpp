// Reading a configuration and building the giaddr indexes, at sizes that
// matter: a small site file, and one giaddr serving every customer VLAN.
#include <benchmark/benchmark.h>

#include <string>

#include "config/config.h"

namespace {

using tallowgate::config::Parse;

const std::string kSmall = R"(
server_ip: 192.0.2.1
mac: 02:00:00:00:00:01
site_id: pop1
downstream_interfaces: [eth1, eth2]
giaddr_map:
  192.0.2.1: [custs.100, custs.101, custs.102]
  192.0.2.2: {vlan_range: [200, 299]}
giaddr_map_v6:
  2001:db8::1: {outer_vlan_range: [100, 299]}
debug: {level: info, categories: {dhcpv4.relay: debug}}
)";

// One giaddr covering every VLAN value from 0 to 65535, which makes the index as large as a single
// giaddr can make it.
const std::string kFullRange = "server_ip: 192.0.2.1\nmac: 02:00:00:00:00:01\n"
                               "giaddr_map: {192.0.2.1: {vlan_range: [0, 65535]}}\n";

void BM_ParseSmall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Parse(kSmall));
}
BENCHMARK(BM_ParseSmall);

void BM_GiaddrIndexFullRange(benchmark::State& state) {
  auto cfg = Parse(kFullRange);
  if (!cfg) {
    state.SkipWithError(cfg.error().Message().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(cfg->GiaddrIndex());
  // Each index build is counted as 65536 items, one per VLAN in the range, so the rate reads as
  // VLANs indexed per second.
  state.SetItemsProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_GiaddrIndexFullRange)->Unit(benchmark::kMillisecond);

// 4094 giaddrs listed one VLAN each: the index's worst case for giaddrs.
void BM_GiaddrIndexManyGiaddrs(benchmark::State& state) {
  std::string text = "server_ip: 192.0.2.1\nmac: 02:00:00:00:00:01\ngiaddr_map:\n";
  for (int v = 1; v <= 4094; ++v) text += "  10." + std::to_string(v / 256) + "." + std::to_string(v % 256) + ".1: [custs." + std::to_string(v) + "]\n";
  auto cfg = Parse(text);
  if (!cfg) {
    state.SkipWithError(cfg.error().Message().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(cfg->GiaddrIndex());
}
BENCHMARK(BM_GiaddrIndexManyGiaddrs)->Unit(benchmark::kMillisecond);

const tallowgate::config::GiaddrTable& FullTable() {
  // Parsed and indexed once, on the first call, then shared by every run of BM_GiaddrFind.
  static const auto table = *Parse(kFullRange)->GiaddrIndex();
  return table;
}

void BM_GiaddrFind(benchmark::State& state) {
  const auto& table = FullTable();
  uint16_t vlan = 0;
  // The uint16_t wraps modulo 65536, and an odd step reaches all 65536 VLANs before any repeats:
  // 7919, 15838, and so on.
  for (auto _ : state) benchmark::DoNotOptimize(table.Find(vlan += 7919));
}
BENCHMARK(BM_GiaddrFind);

}  // namespace
