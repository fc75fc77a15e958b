// Per-frame cost of the packet module's pure paths: parsing a captured
// client frame (copying it, or taking over the reader's buffer) and building
// a reply frame with both checksums.
#include <benchmark/benchmark.h>

#include <vector>

#include "packet/construct.h"
#include "packet/parse.h"

namespace tallowgate::packet {
namespace {

const std::vector<uint8_t> kRelayMAC{0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
const std::vector<uint8_t> kClientMAC{0x00, 0x16, 0x3e, 0x01, 0x02, 0x03};

// A typical DHCPv4 message size (BOOTP header, cookie, a few options).
constexpr size_t kDhcpv4Size = 300;
constexpr size_t kDhcpv6Size = 120;

std::vector<uint8_t> Frame(bool ipv4, VlanTag tag) {
  auto f = ipv4 ? ConstructReplyPacketIPv4(kClientMAC, kRelayMAC, tag, IPAddr::V4(192, 0, 2, 10),
                                           IPAddr::V4(255, 255, 255, 255),
                                           std::vector<uint8_t>(kDhcpv4Size, 0x5a))
                : ConstructReplyPacketIPv6(kClientMAC, kRelayMAC, tag, *IPAddr::Parse("fe80::1"),
                                           *IPAddr::Parse("ff02::1:2"),
                                           std::vector<uint8_t>(kDhcpv6Size, 0x5a));
  return *f;
}

void BM_ParseCopying(benchmark::State& state) {
  const auto frame = Frame(state.range(0) == 4, {100, 200});
  for (auto _ : state) {
    auto packet = ParseVlanTaggedUDP(std::span(frame));
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ParseCopying)->Arg(4)->Arg(6);

// As the capture does it: the reader's buffer moves into the packet. The
// buffer is rebuilt each round, as the reader copies each frame out of
// libpcap's ring.
void BM_ParseTakingOver(benchmark::State& state) {
  const auto frame = Frame(true, {100, 200});
  for (auto _ : state) {
    std::vector<uint8_t> buffer(frame.begin(), frame.end());
    auto packet = ParseVlanTaggedUDP(std::move(buffer));
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTakingOver);

void BM_ParseRejected(benchmark::State& state) {
  auto frame = Frame(true, {100, 200});
  frame[22 + 6] = 0x20;  // IPv4 more-fragments: rejected without a copy
  for (auto _ : state) {
    auto packet = ParseVlanTaggedUDP(std::span(frame));
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRejected);

void BM_ConstructReply(benchmark::State& state) {
  bool ipv4 = state.range(0) == 4;
  std::vector<uint8_t> payload(ipv4 ? kDhcpv4Size : kDhcpv6Size, 0x5a);
  IPAddr src = ipv4 ? IPAddr::V4(10, 0, 0, 1) : *IPAddr::Parse("2001:db8::1");
  IPAddr dst = ipv4 ? IPAddr::V4(192, 0, 2, 10) : *IPAddr::Parse("fe80::1");
  for (auto _ : state) {
    auto frame = ipv4 ? ConstructReplyPacketIPv4(kRelayMAC, kClientMAC, {100, 200}, src, dst, payload)
                      : ConstructReplyPacketIPv6(kRelayMAC, kClientMAC, {100, 200}, src, dst, payload);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConstructReply)->Arg(4)->Arg(6);

}  // namespace
}  // namespace tallowgate::packet
