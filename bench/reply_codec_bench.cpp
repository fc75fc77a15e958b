// Per-reply cost of the DHCPv4 reply path's codec work, as the relay's
// handler does it: a server's DHCPACK read, its option 82 read for the
// client's VLANs and interface, the digest and destination taken, the
// message written again without option 82 and framed for the client.
// Two ways side by side: decoded into a Message and encoded again into new
// buffers (BM_DHCPv4ReplyDecoded), and read in place and written into
// buffers reused from reply to reply, as the relay does
// (BM_DHCPv4ReplyInPlace).
#include <benchmark/benchmark.h>

#include <vector>

#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"
#include "packet/construct.h"

namespace tallowgate {
namespace {

const std::vector<uint8_t> kRelayMAC{0x02, 0x42, 0xac, 0x11, 0x00, 0x02};

// A DHCPACK as a common server sends it, with the option 82 the relay
// added to the request: message type, server identifier, lease, renewal
// and rebinding times, subnet mask, router, DNS servers, domain name.
std::vector<uint8_t> Ack() {
  dhcpv4::Message m;
  m.Op = 2;
  m.HType = 1;
  m.Xid = 0x3903f326;
  m.CIAddr = m.SIAddr = IPAddr::V4(0, 0, 0, 0);
  m.YIAddr = IPAddr::V4(100, 64, 3, 17);
  m.GIAddr = IPAddr::V4(10, 1, 0, 1);
  m.CHAddr = {0x00, 0x16, 0x3e, 0x01, 0x02, 0x03};
  m.Options[dhcpv4::OptionMessageType] = {dhcpv4::MessageTypeAck};
  m.Options[54] = {10, 98, 0, 1};
  m.Options[dhcpv4::OptionLeaseTime] = {0, 0, 0x0e, 0x10};
  m.Options[58] = {0, 0, 0x07, 0x08};
  m.Options[59] = {0, 0, 0x0c, 0x4e};
  m.Options[1] = {255, 255, 255, 255};
  m.Options[3] = {10, 1, 0, 1};
  m.Options[6] = {10, 98, 0, 53, 10, 98, 0, 54};
  m.Options[15] = {'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'n', 'e', 't'};
  const std::string circuit = "site1/eth1/custs.100.200", remote = "100.200";
  std::vector<uint8_t> info;
  dhcpv4::AppendTLV(info, dhcpv4::SubOptionCircuitID, std::vector<uint8_t>(circuit.begin(), circuit.end()));
  dhcpv4::AppendTLV(info, dhcpv4::SubOptionRemoteID, std::vector<uint8_t>(remote.begin(), remote.end()));
  m.Options[dhcpv4::OptionRelayAgentInfo] = info;
  return dhcpv4::EncodeMessage(m);
}

void BM_DHCPv4ReplyDecoded(benchmark::State& state) {
  const auto data = Ack();
  for (auto _ : state) {
    auto msg = dhcpv4::ParseMessage(data);
    if (!msg) state.SkipWithError("refused");
    auto info = dhcpv4::ParseRelayInfo(*msg);
    auto ack = dhcpv4::ExtractAckDigest(*msg);
    const bool forward = dhcpv4::ShouldForwardToClient(*msg);
    const auto dest = dhcpv4::GetClientDestination(*msg);
    msg->Options.erase(dhcpv4::OptionRelayAgentInfo);
    auto frame = packet::ConstructReplyPacketIPv4(kRelayMAC, dest.MAC, info->Tag, msg->GIAddr, dest.IP,
                                                  dhcpv4::EncodeMessage(*msg));
    benchmark::DoNotOptimize(ack);
    benchmark::DoNotOptimize(forward);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
}
// A fixed count, so that an instruction count under callgrind divides by it.
BENCHMARK(BM_DHCPv4ReplyDecoded)->Iterations(20000);

void BM_DHCPv4ReplyInPlace(benchmark::State& state) {
  const auto data = Ack();
  std::vector<uint8_t> payload, frame;
  for (auto _ : state) {
    auto msg = dhcpv4::ReadReply(data);
    if (!msg) state.SkipWithError("refused");
    auto info = dhcpv4::ParseRelayInfo(*msg);
    auto ack = dhcpv4::ExtractAckDigest(*msg);
    const bool forward = dhcpv4::ShouldForwardToClient(*msg);
    const auto dest = dhcpv4::GetClientDestination(*msg);
    auto written = dhcpv4::EncodeWithoutRelayInfoInto(msg->Data, payload);
    auto st = packet::ConstructReplyPacketIPv4Into(kRelayMAC, dest.MAC, info->Tag, msg->GIAddr, dest.IP, payload,
                                                   frame);
    benchmark::DoNotOptimize(ack);
    benchmark::DoNotOptimize(forward);
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DHCPv4ReplyInPlace)->Iterations(20000);

}  // namespace
}  // namespace tallowgate
