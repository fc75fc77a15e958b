// Per-message cost of the client paths' codec work, as the relay's handlers
// do it: a captured DHCPDISCOVER read, giaddr set, option 82 added and the
// message encoded again; a captured SOLICIT checked and
// written into a Relay-Forward. Each written into a buffer reused from
// message to message, as the relay reuses the buffers of sent messages.
#include <benchmark/benchmark.h>

#include <vector>

#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"
#include "dhcpv6/message.h"
#include "dhcpv6/relay.h"

namespace tallowgate {
namespace {

// A DISCOVER as a common client sends it: message type, client identifier,
// requested address, host name, parameter request list, maximum size.
std::vector<uint8_t> Discover() {
  dhcpv4::Message m;
  m.Op = 1;
  m.HType = 1;
  m.Xid = 0x3903f326;
  m.Flags = dhcpv4::FlagBroadcast;
  m.CIAddr = m.YIAddr = m.SIAddr = m.GIAddr = IPAddr::V4(0, 0, 0, 0);
  m.CHAddr = {0x00, 0x16, 0x3e, 0x01, 0x02, 0x03};
  m.Options[dhcpv4::OptionMessageType] = {dhcpv4::MessageTypeDiscover};
  m.Options[61] = {0x01, 0x00, 0x16, 0x3e, 0x01, 0x02, 0x03};
  m.Options[50] = {192, 0, 2, 10};
  m.Options[12] = {'c', 'p', 'e', '-', '0', '0', '1'};
  m.Options[55] = {1, 3, 6, 12, 15, 28, 42, 51, 54, 58, 59, 119, 121};
  m.Options[57] = {0x05, 0xdc};
  return dhcpv4::EncodeMessage(m);
}

// A SOLICIT: client identifier, elapsed time, option request, one IA_NA.
std::vector<uint8_t> Solicit() {
  auto m = dhcpv6::Message::ClientServer(dhcpv6::MsgSolicit, {0x12, 0x34, 0x56});
  m.AppendOption(1, {0x00, 0x01, 0x00, 0x01, 0x2a, 0x3b, 0x4c, 0x5d, 0x00, 0x16, 0x3e, 0x01, 0x02, 0x03});
  m.AppendOption(8, {0x00, 0x00});
  m.AppendOption(6, {0x00, 0x17, 0x00, 0x18, 0x00, 0x27});
  m.AppendOption(dhcpv6::OptIANA, std::vector<uint8_t>(12, 0));
  return dhcpv6::EncodeMessage(m);
}

void BM_DHCPv4Client(benchmark::State& state) {
  const auto payload = Discover();
  const IPAddr giaddr = IPAddr::V4(10, 1, 0, 1);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    auto type = dhcpv4::RelayClientRequestInto(payload, giaddr, {100, 200}, "site1", "eth1", out);
    benchmark::DoNotOptimize(type);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
// A fixed count, so that an instruction count under callgrind divides by it.
BENCHMARK(BM_DHCPv4Client)->Iterations(20000);

void BM_DHCPv6Client(benchmark::State& state) {
  const auto payload = Solicit();
  const std::vector<uint8_t> mac{0x00, 0x16, 0x3e, 0x01, 0x02, 0x03};
  const IPAddr peer = *IPAddr::Parse("fe80::216:3eff:fe01:203");
  const IPAddr link = *IPAddr::Parse("2001:db8:1::1");
  std::vector<uint8_t> out;
  for (auto _ : state) {
    if (!dhcpv6::CheckMessage(payload)) state.SkipWithError("refused");
    auto st = dhcpv6::EncodeRelayForwardInto(mac, peer, {100, 200}, "site1", "eth1", link, std::span(payload), out);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DHCPv6Client)->Iterations(20000);

}  // namespace
}  // namespace tallowgate
