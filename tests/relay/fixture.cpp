/*
 * Builds the client frames, server replies and relay fixture that the relay tests share.
 * ClientFrame assembles raw Ethernet bytes, and ClientPacket runs them through the real VLAN/UDP
 * parser. ServerReply and RelayReply build their messages with the real DHCP encoders.
 * RelayTest::Build parses the config and fills cfg, v4 and v6, then calls Rebuild, which wires a
 * fresh Relay to the fakes; Rebuild reads those three fields, so it relies on Build having run.
 */
#include "fixture.h"

#include <cstring>

#include <fmt/format.h>

#include "dhcpv4/message.h"

namespace tallowgate::relay::testing {
namespace {

// The tail of the test config; Build puts the server_ip and server_ipv6 lines in front of it.
constexpr char kConfig[] = R"(
mac: 02:00:5e:00:00:aa
site_id: site1
downstream_interfaces: [eth0, eth1]
cust_if_mtu: 1400
giaddr_map:
  10.1.0.1: [custs.100]
giaddr_map_v6:
  2001:db8:100::1: [custs.100]
)";

// Writes v big-endian, so 0x8100 becomes the bytes 0x81, 0x00.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::vector<uint8_t> ClientFrame(packet::VlanTag tag, bool ipv6, uint16_t dstPort, std::span<const uint8_t> payload,
                                 uint16_t outerEtherType) {
  // Broadcast destination MAC, followed by kClientMAC as the source.
  std::vector<uint8_t> f(6, 0xff);
  f.insert(f.end(), kClientMAC.begin(), kClientMAC.end());
  Put16(f, outerEtherType);
  // Outer goes in as the whole 16-bit tag control field, so 100 gives priority 0 and VLAN 100.
  Put16(f, tag.Outer);
  if (tag.Inner) {
    Put16(f, 0x8100);
    Put16(f, tag.Inner);
  }
  // The UDP length counts its 8-byte header: a 10-byte payload gives 18, and an IPv4 total length
  // of 38.
  const size_t udpLen = 8 + payload.size();
  if (!ipv6) {
    Put16(f, 0x0800);
    const uint8_t ip[20] = {0x45, 0, static_cast<uint8_t>((20 + udpLen) >> 8), static_cast<uint8_t>(20 + udpLen),
                            0, 0, 0, 0, 64, 17, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255};
    f.insert(f.end(), ip, ip + 20);
  } else {
    Put16(f, 0x86dd);
    // The first 8 bytes of the IPv6 header: version 6, payload length equal to the UDP length,
    // next header 17, hop limit 1.
    const uint8_t ip[8] = {0x60, 0, 0, 0, static_cast<uint8_t>(udpLen >> 8), static_cast<uint8_t>(udpLen), 17, 1};
    f.insert(f.end(), ip, ip + 8);
    auto src = IPAddr::Parse("fe80::1")->As16();
    auto dst = IPAddr::Parse("ff02::1:2")->As16();
    f.insert(f.end(), src.begin(), src.end());
    f.insert(f.end(), dst.begin(), dst.end());
  }
  // The source is the client's DHCP port; the UDP checksum is left zero.
  Put16(f, ipv6 ? 546 : 68);
  Put16(f, dstPort);
  Put16(f, static_cast<uint16_t>(udpLen));
  Put16(f, 0);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::unique_ptr<packet::VlanTaggedPacket> ClientPacket(packet::VlanTag tag, bool ipv6, uint16_t dstPort,
                                                       std::span<const uint8_t> payload, uint16_t outerEtherType) {
  // Parsing the built frame checks it; on failure the test is marked failed and null is returned.
  auto pkt = packet::ParseVlanTaggedUDP(ClientFrame(tag, ipv6, dstPort, payload, outerEtherType));
  EXPECT_TRUE(pkt) << pkt.error().Message();
  return pkt ? std::move(*pkt) : nullptr;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> ServerReply(uint8_t type, uint16_t flags, std::string_view circuit) {
  dhcpv4::Message m;
  m.Op = 2;
  m.HType = 1;
  m.Xid = 0x11223344;
  m.Flags = flags;
  m.CHAddr = kClientMAC;
  m.YIAddr = IPAddr::V4(10, 1, 2, 3);
  m.GIAddr = IPAddr::V4(10, 1, 0, 1);
  m.Options[53] = {type};
  // A lease time of 0x00000e10, which is 3600 seconds.
  m.Options[51] = {0, 0, 0x0e, 0x10};
  if (!circuit.empty()) m.Options[82] = dhcpv4::EncodeSubOptions({{1, Bytes(circuit)}, {2, Bytes("100.200")}});
  return dhcpv4::EncodeMessage(m);
}

std::vector<uint8_t> RelayReply(const dhcpv6::Message& inner, std::string_view interfaceId, bool echoMAC) {
  auto m =
      dhcpv6::Message::Relay(dhcpv6::MsgRelayRepl, 0, *IPAddr::Parse("2001:db8:100::1"), *IPAddr::Parse("fe80::1"));
  if (!interfaceId.empty()) m.AppendOption(dhcpv6::OptInterfaceID, Bytes(interfaceId));
  m.AppendOption(dhcpv6::OptRelayMsg, dhcpv6::EncodeMessage(inner));
  // Link-layer type 1, followed by the six bytes of kClientMAC.
  if (echoMAC) m.AppendOption(dhcpv6::OptClientLinkLayerAddr, {0, 1, 2, 0, 0, 0, 0, 1});
  return dhcpv6::EncodeMessage(m);
}

RelayTest::RelayTest() { Build(); }

void RelayTest::Build(std::string_view serverIP, std::string_view serverIPv6) {
  // Releases the old relay before cfg, v4 and v6 are replaced.
  r.reset();
  auto parsed = config::Parse(fmt::format("server_ip: {}\nserver_ipv6: {}\n{}", serverIP, serverIPv6, kConfig));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  cfg = std::move(*parsed);
  v4 = *cfg.GiaddrIndex();
  v6 = *cfg.GiaddrIndexV6();
  Rebuild();
}

void RelayTest::Rebuild() {
  r.reset();
  counters = std::make_unique<metrics::Counters>(cfg.DownstreamInterfaces, cfg.ServerIPs, cfg.ServerIPv6s);
  // The clock lambda reads now on each call, so a test moves the relay's time by setting now.
  r = std::make_unique<Relay>(cfg, v4, v6,
                              std::vector<DownstreamPort>{{"eth0", eth0Source, eth0}, {"eth1", eth1Source, eth1}},
                              ServerPort{socketV4, receiverV4}, ServerPort{socketV6, receiverV6}, kernel, *counters,
                              [this] { return now; });
}

// Hands out queued datagrams first in, first out. When none are left, it waits until stop is
// requested, since the predicate never holds, then sets stopped and returns 0.
Result<size_t> FakeReceiver::ReceiveFrom(std::span<uint8_t> buffer, UdpAddr* from, std::stop_token stop,
                                         bool* stopped) {
  if (!datagrams.empty()) {
    auto [data, addr] = std::move(datagrams.front());
    datagrams.erase(datagrams.begin());
    std::copy(data.begin(), data.end(), buffer.begin());
    *from = addr;
    return data.size();
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
  *stopped = true;
  return 0;
}

}  // namespace tallowgate::relay::testing
