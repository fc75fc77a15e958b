// The DHCPv4 client-to-server and server-to-client paths against fakes.
#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"
#include "fixture.h"

namespace tallowgate::relay::testing {
namespace {

using dhcpv4::Message;
using packet::VlanTag;

// Builds a client message whose option 53 carries the given type (1 is logged as DISCOVER). It
// also sets hops 3, a foreign giaddr and a client-supplied option 82, so each test can check that
// the relay rewrites or keeps these fields rather than passing the client's values through.
Message ClientRequest(uint8_t type) {
  Message m;
  m.Op = 1;
  m.HType = 1;
  m.Hops = 3;
  m.Xid = 0x11223344;
  m.CHAddr = kClientMAC;
  m.GIAddr = IPAddr::V4(192, 0, 2, 99);  // another agent's giaddr: overwritten
  m.Options[53] = {type};
  // Neither sub-option may survive. The forwarded option 82 must hold only the sub-options 1 and 2
  // that the relay builds itself.
  m.Options[82] = dhcpv4::EncodeSubOptions({{1, Bytes("spoofed")}, {9, Bytes("x")}});
  return m;
}

// A reply counts as coming from the server only when its source matches this address and port 67.
// The IPv4-mapped IPv6 form of the address matches as well, as later tests show.
const UdpAddr kServer{IPAddr::V4(192, 0, 2, 10), 67, kUplinkIndex};

TEST_F(RelayTest, ClientRequestGoesToTheServerWithGiaddrAndOption82) {
  // The last argument of HandleClientPacket is the capture interface index. Index 1 is logged as
  // eth1, and the counters test below counts captured frames by it.
  auto pkt = ClientPacket({100, 200}, false, 67, dhcpv4::EncodeMessage(ClientRequest(1)));
  ASSERT_TRUE(r->HandleClientPacket(*pkt, 1));

  ASSERT_EQ(socketV4.sent.size(), 1u);
  EXPECT_EQ(socketV4.sent[0].second.IP.String(), "192.0.2.10");
  EXPECT_EQ(socketV4.sent[0].second.Port, 67);
  auto sent = dhcpv4::ParseMessage(socketV4.sent[0].first);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->GIAddr.String(), "10.1.0.1");
  EXPECT_EQ(sent->Hops, 3);  // neither tested nor incremented
  auto sub = dhcpv4::ParseSubOptions(sent->Options.at(82));
  ASSERT_TRUE(sub);
  // Sub-option 1 is the circuit ID string that replies later echo back, and HandleServerReply
  // parses it to find the interface and VLAN. Sub-option 2 is the tag pair. The spoofed
  // sub-options 1 and 9 are gone.
  EXPECT_EQ(*sub, (dhcpv4::OptionMap{{1, Bytes("site1/eth1/custs.100.200")}, {2, Bytes("100.200")}}));
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        R"({"level":"debug","vlan":"100.200","type":"DISCOVER","client":"02:00:00:00:00:01","interface":"eth1","message":"Received DHCPv4 client request"})",
                        R"({"level":"debug","vlan":"100.200","giaddr":"10.1.0.1","message":"Forwarded DHCPv4 to server"})"}));
}

TEST_F(RelayTest, EveryPortButDhcpv6ServerSelectsTheDhcpv4Path) {
  // Ports 68 and 546 are not DHCPv4 server ports, yet with the IPv6 flag false each datagram is
  // still relayed as DHCPv4. That gives three sends on the v4 socket.
  for (uint16_t port : {67, 68, 546}) {
    auto pkt = ClientPacket({100, 0}, false, port, dhcpv4::EncodeMessage(ClientRequest(3)));
    ASSERT_TRUE(r->HandleClientPacket(*pkt, 0)) << port;
  }
  EXPECT_EQ(socketV4.sent.size(), 3u);
  EXPECT_TRUE(socketV6.sent.empty());
}

TEST_F(RelayTest, ClientRequestWithoutGiaddrIsSkippedEvenWhenMalformed) {
  // VLAN 101 has no giaddr, so the frame is dropped with a warning before its payload is parsed.
  // The call still succeeds. The warning names the link custs.101 rather than the tag pair 101.7.
  auto pkt = ClientPacket({101, 7}, false, 67, Bytes("not dhcp"));
  ASSERT_TRUE(r->HandleClientPacket(*pkt, 0));
  EXPECT_TRUE(socketV4.sent.empty());
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        R"({"level":"warn","vlan":"custs.101","src":"02:00:00:00:00:01","message":"No giaddr found for VLAN, skipping"})"}));
}

TEST_F(RelayTest, ClientFailuresAreReturnedAndNothingIsSent) {
  // 100 zero bytes do not parse as DHCPv4. The parse error is returned with its prefix and nothing
  // is sent.
  auto pkt = ClientPacket({100, 200}, false, 67, std::vector<uint8_t>(100));
  auto st = r->HandleClientPacket(*pkt, 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("parsing DHCPv4: ")) << st.error().Message();
  EXPECT_TRUE(socketV4.sent.empty());

  // From here the fake socket's send fails with ENETUNREACH. With one server configured, that
  // failure comes back to the caller wrapped as a forwarding error.
  socketV4.fail = Fail(Error::FromErrno(ENETUNREACH));
  pkt = ClientPacket({100, 200}, false, 67, dhcpv4::EncodeMessage(ClientRequest(1)));
  st = r->HandleClientPacket(*pkt, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "forwarding to server: Network is unreachable");
}

TEST_F(RelayTest, BroadcastOfferIsFramedToTheClientWithoutOption82AndNoRoute) {
  ASSERT_TRUE(r->HandleServerReply(ServerReply(2, 0x8000, "site1/eth1/custs.100.200"), kServer, false));
  EXPECT_EQ(journal, (Journal{"frame eth1"}));
  const auto& f = eth1.frames.at(0);
  EXPECT_EQ(MacString({f.data(), 6}), "ff:ff:ff:ff:ff:ff");
  EXPECT_EQ(MacString({f.data() + 6, 6}), "02:00:5e:00:00:aa");
  auto pkt = packet::ParseVlanTaggedUDP(f);
  ASSERT_TRUE(pkt);
  EXPECT_EQ((*pkt)->Tag(), (VlanTag{100, 200}));
  EXPECT_EQ((*pkt)->DstPort(), 68);
  EXPECT_EQ((*pkt)->SrcAddr().String(), "10.1.0.1");
  // The offset 22 is the 14-byte Ethernet header plus two 4-byte VLAN tags. Adding 16 reaches the
  // destination address inside the IPv4 header.
  EXPECT_EQ(IPAddr::FromBytes({f.data() + 22 + 16, 4}).String(), "255.255.255.255");
  auto payload = dhcpv4::ParseMessage((*pkt)->Payload());
  ASSERT_TRUE(payload);
  EXPECT_FALSE(payload->Options.contains(82));
}

TEST_F(RelayTest, AckInstallsTheRouteBeforeTheClientGetsIt) {
  ASSERT_TRUE(r->HandleServerReply(ServerReply(5, 0, "site1/eth1/custs.100.200"), kServer, false));
  EXPECT_EQ(journal, (Journal{"route 10.1.2.3/32 gw=- src=10.1.0.1 tag=100.200 parent=eth1 mtu=1400/1500",
                              "frame eth1"}));
  const auto& f = eth1.frames.at(0);
  EXPECT_EQ(MacString({f.data(), 6}), "02:00:00:00:00:01");  // unicast to chaddr and yiaddr
  EXPECT_EQ(IPAddr::FromBytes({f.data() + 22 + 16, 4}).String(), "10.1.2.3");
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        R"({"level":"debug","vlan":"100.200","type":"ACK","message":"Received DHCPv4 server reply"})",
                        R"({"level":"info","vlan":"100.200","yiaddr":"10.1.2.3","giaddr":"10.1.0.1","lease":3600000,"message":"Intercepted DHCPACK"})",
                        R"({"level":"debug","yiaddr":"10.1.2.3","vlan":"100.200","interface":"eth1","message":"Installed IPv4 route"})",
                        R"({"level":"debug","vlan":"100.200","dst":"02:00:00:00:00:01","interface":"eth1","message":"Forwarded DHCPv4 reply to client"})"}));
}

// A DHCPNAK and a DHCPACK to a DHCPINFORM grant no address: no link, no
// route (never one to 0.0.0.0/32), and a frame to ciaddr or to everyone.
TEST_F(RelayTest, RepliesWithoutAnAddressInstallNothingAndNeverGoTo0000) {
  // Each case gives a reply type, a ciaddr and flags, plus the destination IP and MAC the
  // resulting frame must carry.
  struct Case {
    uint8_t type;
    IPAddr ciaddr;
    uint16_t flags;
    std::string dstIP, dstMAC;
  };
  const IPAddr none = IPAddr::V4(0, 0, 0, 0);
  const Case cases[] = {
      {5, IPAddr::V4(10, 1, 2, 7), 0, "10.1.2.7", "02:00:00:00:00:01"},
      {5, none, 0, "255.255.255.255", "ff:ff:ff:ff:ff:ff"},
      {6, none, 0, "255.255.255.255", "ff:ff:ff:ff:ff:ff"},
      {6, IPAddr::V4(10, 1, 2, 7), 0, "10.1.2.7", "02:00:00:00:00:01"},
      {6, IPAddr::V4(10, 1, 2, 7), 0x8000, "255.255.255.255", "ff:ff:ff:ff:ff:ff"},
  };
  for (const Case& c : cases) {
    // The journal and the captured frames are cleared each round, so every case must produce
    // exactly one frame and nothing else.
    journal.clear();
    eth1.frames.clear();
    // The circuit ID custs.100 names only outer tag 100, so these frames carry a single VLAN
    // header.
    Message reply = *dhcpv4::ParseMessage(ServerReply(c.type, c.flags, "site1/eth1/custs.100"));
    // With yiaddr empty, even an ACK grants no address, so no route must be attempted.
    reply.YIAddr = none;
    reply.CIAddr = c.ciaddr;
    ASSERT_TRUE(r->HandleServerReply(dhcpv4::EncodeMessage(reply), kServer, false));
    EXPECT_EQ(journal, (Journal{"frame eth1"})) << int(c.type) << " " << c.dstIP;
    const auto& f = eth1.frames.at(0);
    EXPECT_EQ(MacString({f.data(), 6}), c.dstMAC);
    EXPECT_EQ(IPAddr::FromBytes({f.data() + 18 + 16, 4}).String(), c.dstIP);  // single tag: IPv4 at 18
  }
}

TEST_F(RelayTest, AFailedRouteIsLoggedAndTheAckStillDelivered) {
  // The next route install fails. The ACK must still be framed to the client, the error is logged
  // with the yiaddr, and HandleServerReply still returns success.
  kernel.failures = 1;
  ASSERT_TRUE(r->HandleServerReply(ServerReply(5, 0, "site1/eth1/custs.100.200"), kServer, false));
  EXPECT_EQ(eth1.frames.size(), 1u);
  EXPECT_THAT(Logs(), ::testing::Contains(
                          R"({"level":"error","error":"kernel says no","yiaddr":"10.1.2.3","message":"Failed to install route"})"));
}

TEST_F(RelayTest, RepliesThatAreNotForClientsAreDroppedQuietly) {
  // Another sender, even another DHCP server; a REQUEST from the server.
  ASSERT_TRUE(r->HandleServerReply(ServerReply(5, 0, "site1/eth1/custs.100.200"), {IPAddr::V4(192, 0, 2, 11), 67, kUplinkIndex}, false));
  // A type 3 message from the real server is not meant for a client, so it is dropped as well.
  ASSERT_TRUE(r->HandleServerReply(ServerReply(3, 0, "site1/eth1/custs.100.200"), kServer, false));
  EXPECT_TRUE(journal.empty());
  // The server's address in IPv4-mapped form is the server.
  ASSERT_TRUE(r->HandleServerReply(ServerReply(2, 0, "site1/eth1/custs.100.200"),
                                   {*IPAddr::Parse("::ffff:192.0.2.10"), 67, kUplinkIndex}, false));
  EXPECT_EQ(journal, (Journal{"frame eth1"}));
}

TEST_F(RelayTest, ReplyWithoutUsableRelayInfoIsDroppedWithAWarning) {
  // An empty circuit ID, one with an extra path component, and one whose link name is not in the
  // custs form each lack usable relay info.
  for (std::string_view circuit : {"", "a/b/c/custs.100", "site1/eth1/vlan100"}) {
    logs.Clear();
    // Advancing the fake clock one second per round keeps the rate limiter from swallowing the
    // warnings after the first.
    now += std::chrono::seconds(1);  // past the rate limit of the warning
    ASSERT_TRUE(r->HandleServerReply(ServerReply(2, 0, circuit), kServer, false));
    EXPECT_EQ(Logs(), (std::vector<std::string>{R"({"level":"warn","message":"DHCPv4 reply missing relay info"})"}))
        << circuit;
  }
  EXPECT_TRUE(journal.empty());
}

TEST_F(RelayTest, AFloodOfBadRepliesIsLoggedOncePerSecondWithTheNumberSuppressed) {
  // All 100 replies arrive at the same fake time. Only the first is logged; the other 99 are
  // counted as suppressed.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(r->HandleServerReply(ServerReply(2, 0, ""), kServer, false));
  now += std::chrono::seconds(1);
  // One second later the next warning goes out carrying suppressed 99, that is 100 minus the one
  // already logged.
  ASSERT_TRUE(r->HandleServerReply(ServerReply(2, 0, ""), kServer, false));
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        R"({"level":"warn","message":"DHCPv4 reply missing relay info"})",
                        R"({"level":"warn","suppressed":99,"message":"DHCPv4 reply missing relay info"})"}));
}

TEST_F(RelayTest, LegacyCircuitIdsFindTheirDownstreamInterface) {
  // kernel.roots gives the parent link of a named link. The legacy circuit ID site1/custs.100.200
  // is resolved to eth1 this way.
  kernel.roots["custs.100.200"] = "eth1";
  ASSERT_TRUE(r->HandleServerReply(ServerReply(2, 0, "site1/custs.100.200"), kServer, false));
  // No link custs.100.201 exists, so the reply falls back to the first downstream interface, eth0,
  // and a debug line is logged.
  ASSERT_TRUE(r->HandleServerReply(ServerReply(2, 0, "custs.100.201"), kServer, false));  // no such link
  EXPECT_EQ(journal, (Journal{"frame eth1", "frame eth0"}));
  EXPECT_THAT(Logs(), ::testing::Contains(
                          R"({"level":"debug","vlan":"100.201","fallback":"eth0","message":"Legacy format and VLAN not found, using first downstream interface"})"));
}

// The interface a reply names, or that its legacy circuit ID leads to,
// must be a downstream interface before any link or route is touched.
TEST_F(RelayTest, ReplyForAnInterfaceThatIsNotDownstreamIsDroppedBeforeAnyRoute) {
  // The legacy form resolves custs.100 to uplink0, which is not downstream. The explicit form
  // names eth9, which is not downstream either.
  kernel.roots["custs.100"] = "uplink0";  // a link of that name on the uplink
  for (std::string_view circuit : {"site1/eth9/custs.100", "site1/custs.100"}) {
    logs.Clear();
    now += std::chrono::seconds(1);
    ASSERT_TRUE(r->HandleServerReply(ServerReply(5, 0, circuit), kServer, false)) << circuit;
    EXPECT_THAT(Logs(), ::testing::Contains(::testing::HasSubstr(
                            R"("message":"Reply names an interface that is not a downstream interface, dropped"})")));
  }
  // Although both replies are ACKs, neither installs a route nor sends a frame.
  EXPECT_TRUE(journal.empty());
}

TEST_F(RelayTest, ServerFailuresAreReturned) {
  // 50 zero bytes fail to parse, and the error is returned with its prefix.
  auto st = r->HandleServerReply(std::vector<uint8_t>(50), kServer, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("parsing DHCPv4 reply: "));
  // A 16-byte chaddr cannot be a frame's destination.
  Message m = *dhcpv4::ParseMessage(ServerReply(2, 0, "site1/eth1/custs.100"));
  // A 16-byte chaddr of 0xab bytes parses as a message. Frame construction then fails, and that
  // error is returned rather than logged.
  m.CHAddr = HardwareAddr(16, 0xab);
  st = r->HandleServerReply(dhcpv4::EncodeMessage(m), kServer, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("constructing reply packet: invalid dst MAC: ")) << st.error().Message();
}

// Several servers: the same bytes to each, in the configured order; a
// reply from any of them (in either address form) is delivered, from any
// other address it is not.
TEST_F(RelayTest, EveryRequestGoesToEachServerAndAnyServerMayReply) {
  // Build reconfigures the relay with two DHCPv4 servers. The journal shows them sent to in list
  // order with identical bytes.
  Build("[192.0.2.10, 192.0.2.11]");
  auto pkt = ClientPacket({100, 200}, false, 67, dhcpv4::EncodeMessage(ClientRequest(1)));
  ASSERT_TRUE(r->HandleClientPacket(*pkt, 1));
  EXPECT_EQ(journal, (Journal{"send 192.0.2.10:67", "send 192.0.2.11:67"}));
  ASSERT_EQ(socketV4.sent.size(), 2u);
  EXPECT_EQ(socketV4.sent[0].first, socketV4.sent[1].first);

  journal.clear();
  const auto offer = ServerReply(2, 0, "site1/eth1/custs.100.200");
  ASSERT_TRUE(r->HandleServerReply(offer, {IPAddr::V4(192, 0, 2, 11), 67, kUplinkIndex}, false));
  ASSERT_TRUE(r->HandleServerReply(offer, {*IPAddr::Parse("::ffff:192.0.2.10"), 67, kUplinkIndex}, false));
  ASSERT_TRUE(r->HandleServerReply(offer, {IPAddr::V4(192, 0, 2, 12), 67, kUplinkIndex}, false));
  EXPECT_EQ(journal, (Journal{"frame eth1", "frame eth1"}));
  // RepliesReceived is indexed by the server's position in the list, so each server gets its own
  // count of 1.
  EXPECT_EQ(counters->RepliesReceived(metrics::Family::kIPv4, 0).Value(), 1u);
  EXPECT_EQ(counters->RepliesReceived(metrics::Family::kIPv4, 1).Value(), 1u);
  EXPECT_EQ(counters->RepliesDropped(metrics::Family::kIPv4, metrics::ReplyDropped::kSender).Value(), 1u);
}

TEST_F(RelayTest, AServerThatCannotBeSentToDoesNotStopTheOthers) {
  Build("[192.0.2.10, 192.0.2.11, 192.0.2.12]");
  // Only the third server can be reached, so only its send appears in the journal, and the call
  // still succeeds.
  socketV4.unreachable = {"192.0.2.10", "192.0.2.11"};
  auto pkt = ClientPacket({100, 200}, false, 67, dhcpv4::EncodeMessage(ClientRequest(1)));
  ASSERT_TRUE(r->HandleClientPacket(*pkt, 1));
  EXPECT_EQ(journal, (Journal{"send 192.0.2.12:67"}));
  // The warning is rate limited (the second server's is held back within
  // the second); the counters miss nothing.
  const std::vector<std::string> logs = Logs();
  EXPECT_EQ(std::vector<std::string>(logs.begin() + 1, logs.end()),
            (std::vector<std::string>{
                R"({"level":"warn","error":"Network is unreachable","server":"192.0.2.10","vlan":"100.200","message":"Failed to forward to server"})",
                R"({"level":"debug","vlan":"100.200","giaddr":"10.1.0.1","message":"Forwarded DHCPv4 to server"})"}));
  // SendErrors, indexed by server position, counts both failures even though only one warning was
  // written.
  EXPECT_EQ(counters->SendErrors(metrics::Family::kIPv4, 0).Value(), 1u);
  EXPECT_EQ(counters->SendErrors(metrics::Family::kIPv4, 1).Value(), 1u);
  EXPECT_EQ(counters->Relayed(metrics::Family::kIPv4, 2).Value(), 1u);

  // No server at all: the message is lost, and the loop hears of it.
  socketV4.unreachable.insert("192.0.2.12");
  auto st = r->HandleClientPacket(*pkt, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "forwarding to server: Network is unreachable");
  EXPECT_EQ(counters->NotRelayedFrames(metrics::Family::kIPv4, metrics::NotRelayed::kSendFailed).Value(), 1u);
}

// Each outcome of the two paths lands in its own counter, and only there.
TEST_F(RelayTest, CountersFollowWhatHappenedToEachMessage) {
  using metrics::Family;
  using metrics::NotRelayed;
  using metrics::ReplyDropped;
  // Results are discarded on purpose; the counters are the only thing checked. Interface 1 is the
  // default, so captures land on index 1 unless 0 is passed.
  auto send = [&](VlanTag tag, std::vector<uint8_t> payload, int iface = 1) {
    (void)r->HandleClientPacket(*ClientPacket(tag, false, 67, payload), iface);
  };
  auto reply = [&](std::vector<uint8_t> datagram, UdpAddr from = kServer) {
    (void)r->HandleServerReply(datagram, from, false);
  };
  send({100, 200}, dhcpv4::EncodeMessage(ClientRequest(1)));
  send({100, 200}, dhcpv4::EncodeMessage(ClientRequest(3)), 0);
  // Two requests were relayed to server 0 above. This malformed one counts under kMalformed, and
  // the VLAN 101 one below under kNoGiaddr.
  send({100, 200}, std::vector<uint8_t>(100));
  send({101, 0}, dhcpv4::EncodeMessage(ClientRequest(1)));
  reply(ServerReply(2, 0, "site1/eth1/custs.100.200"));
  reply(ServerReply(5, 0, "site1/eth1/custs.100.200"));
  // The failure is used up by the eth0 ACK's route, whose frame still goes out on eth0. The eth9
  // ACK below never reaches a route, so RoutesInstalled stays at 1 from the eth1 ACK.
  kernel.failures = 1;
  reply(ServerReply(5, 0, "site1/eth0/custs.100.200"));
  reply(ServerReply(5, 0, "site1/eth9/custs.100.200"));
  reply(ServerReply(4, 0, "site1/eth1/custs.100.200"));  // DECLINE: not for a client
  reply(ServerReply(2, 0, ""));
  reply(std::vector<uint8_t>(50));
  reply(ServerReply(2, 0, "site1/eth1/custs.100.200"), {IPAddr::V4(192, 0, 2, 99), 67, kUplinkIndex});

  const Family v4 = Family::kIPv4;
  // FramesSent(1) is 2 from the eth1 offer and ack. FramesSent(0) is 1 from the eth0 ACK whose
  // route failed. FramesCaptured per interface is 1 and 3, from the four sends above.
  const std::pair<const metrics::Counter&, uint64_t> want[] = {
      {counters->FramesCaptured(0, v4), 1},
      {counters->FramesCaptured(1, v4), 3},
      {counters->FramesCaptured(1, Family::kIPv6), 0},
      {counters->Relayed(v4, 0), 2},
      {counters->NotRelayedFrames(v4, NotRelayed::kMalformed), 1},
      {counters->NotRelayedFrames(v4, NotRelayed::kNoGiaddr), 1},
      {counters->NotRelayedFrames(v4, NotRelayed::kSendFailed), 0},
      {counters->RepliesReceived(v4, 0), 7},
      {counters->RepliesDropped(v4, ReplyDropped::kSender), 1},
      {counters->RepliesDropped(v4, ReplyDropped::kMalformed), 1},
      {counters->RepliesDropped(v4, ReplyDropped::kNoRelayInfo), 1},
      {counters->RepliesDropped(v4, ReplyDropped::kNotForClient), 1},
      {counters->RepliesDropped(v4, ReplyDropped::kForeignInterface), 1},
      {counters->RepliesDropped(v4, ReplyDropped::kFrameBuild), 0},
      {counters->FramesSent(1, v4), 2},
      {counters->FramesSent(size_t{0}, v4), 1},
      {counters->RoutesInstalled(v4), 1},  // eth9 is no downstream interface: no route
      {counters->RoutesFailed(v4), 1},
  };
  // The row index in the message names the failing pair.
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(want[i].first.Value(), want[i].second) << "row " << i;
}

}  // namespace
}  // namespace tallowgate::relay::testing
