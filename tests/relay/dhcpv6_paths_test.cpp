// The DHCPv6 client-to-server and server-to-client paths against fakes.
#include "dhcpv6/message.h"
#include "dhcpv6/relay.h"
#include "fixture.h"

namespace tallowgate::relay::testing {
namespace {

using dhcpv6::Message;
using packet::VlanTag;

// IA_NA granting 2001:db8::10 and IA_PD delegating 2001:db8:1200::/40.
Message GrantingReply(uint8_t type) {
  // IA_NA has IAID 1 and IA_PD has IAID 2, each followed by T1 and T2 of zero. The IAADDR holds
  // preferred 3600 and valid 7200; the IAPREFIX holds preferred 1800, valid 3600 and length 40.
  // The logged valid values 7200000 and 3600000 are these valid lifetimes times 1000.
  Message m = Message::ClientServer(type, {1, 2, 3});
  std::vector<uint8_t> iaaddr, iana = {0, 0, 0, 1}, iapd = {0, 0, 0, 2}, iaprefix;
  PutAddress(iaaddr, "2001:db8::10");
  Put32(iaaddr, 3600);
  Put32(iaaddr, 7200);
  Put32(iana, 0), Put32(iana, 0);
  PutOption(iana, dhcpv6::OptIAAddr, iaaddr);
  Put32(iaprefix, 1800);
  Put32(iaprefix, 3600);
  iaprefix.push_back(40);
  PutAddress(iaprefix, "2001:db8:1200::");
  Put32(iapd, 0), Put32(iapd, 0);
  PutOption(iapd, dhcpv6::OptIAPrefix, iaprefix);
  m.AppendOption(dhcpv6::OptIANA, iana);
  m.AppendOption(dhcpv6::OptIAPD, iapd);
  return m;
}

// Replies from any other address or port are treated as coming from elsewhere.
const UdpAddr kServer{*IPAddr::Parse("2001:db8:ffff::10"), 547, kUplinkIndex};

TEST_F(RelayTest, SolicitGoesToTheServerInARelayForward) {
  // The client's bytes must reappear unchanged inside the relay-message option.
  auto solicit = dhcpv6::EncodeMessage(Message::ClientServer(dhcpv6::MsgSolicit, {9, 9, 9}));
  auto pkt = ClientPacket({100, 200}, true, 547, solicit);
  ASSERT_TRUE(r->HandleClientPacket(*pkt, 1));
  ASSERT_EQ(socketV6.sent.size(), 1u);
  EXPECT_EQ(socketV6.sent[0].second.IP.String(), "2001:db8:ffff::10");
  EXPECT_EQ(socketV6.sent[0].second.Port, 547);
  auto fwd = dhcpv6::ParseMessage(socketV6.sent[0].first);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->Type(), dhcpv6::MsgRelayForw);
  // The link-address is the IPv6 giaddr for tag 100.200. The interface-ID carries the same circuit
  // string that DHCPv4 puts in option 82.
  EXPECT_EQ(fwd->LinkAddr().String(), "2001:db8:100::1");
  EXPECT_EQ(fwd->PeerAddr().String(), "fe80::1");
  EXPECT_EQ(fwd->FindOption(dhcpv6::OptInterfaceID)->Data, Bytes("site1/eth1/custs.100.200"));
  EXPECT_EQ(fwd->FindOption(dhcpv6::OptRelayMsg)->Data, solicit);
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        R"({"level":"debug","vlan":"100.200","type":"SOLICIT","client":"02:00:00:00:00:01","interface":"eth1","message":"Received DHCPv6 client request"})",
                        R"({"level":"debug","vlan":"100.200","link_addr":"2001:db8:100::1","message":"Forwarded DHCPv6 to server"})"}));
}

TEST_F(RelayTest, Dhcpv6ClientFramesThatAreNotRelayed) {
  // No IPv6 giaddr for VLAN 101: a debug event, even for a malformed payload.
  auto pkt = ClientPacket({101, 0}, true, 547, Bytes("x"));
  ASSERT_TRUE(r->HandleClientPacket(*pkt, 0));
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        R"({"level":"debug","vlan":"custs.101","src":"02:00:00:00:00:01","message":"No giaddr_v6 found for VLAN, skipping"})"}));
  // A server-only type from the customer side: dropped without an error
  // and without a further event.
  pkt = ClientPacket({100, 0}, true, 547, dhcpv6::EncodeMessage(Message::ClientServer(dhcpv6::MsgAdvertise, {})));
  ASSERT_TRUE(r->HandleClientPacket(*pkt, 0));
  EXPECT_THAT(Logs().back(), ::testing::HasSubstr("Received DHCPv6 client request"));
  // Malformed: an error, nothing sent.
  pkt = ClientPacket({100, 0}, true, 547, Bytes("x"));
  auto st = r->HandleClientPacket(*pkt, 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("parsing DHCPv6: "));
  EXPECT_TRUE(socketV6.sent.empty());
}

TEST_F(RelayTest, ReplyRoutesEveryGrantThenFramesTheInnerMessage) {
  const Message inner = GrantingReply(dhcpv6::MsgReply);
  // The true argument makes the reply echo the client's MAC. Without it, as in a later test, the
  // frame is broadcast.
  ASSERT_TRUE(r->HandleServerReply(RelayReply(inner, "site1/eth1/custs.100.200", true), kServer, true));
  // The IA_NA address route shows prefix length 0 and no gateway. The delegated /40 prefix is
  // routed via the peer-address fe80::1. Both routes come before the frame.
  EXPECT_EQ(journal, (Journal{
                         "route 2001:db8::10/0 gw=- src=2001:db8:100::1 tag=100.200 parent=eth1 mtu=1400/1500",
                         "route 2001:db8:1200::/40 gw=fe80::1 src=2001:db8:100::1 tag=100.200 parent=eth1 mtu=1400/1500",
                         "frame eth1"}));
  const auto& f = eth1.frames.at(0);
  EXPECT_EQ(MacString({f.data(), 6}), "02:00:00:00:00:01");
  EXPECT_EQ(MacString({f.data() + 6, 6}), "02:00:5e:00:00:aa");
  // 22 is the Ethernet header plus two tags. The IPv6 destination address starts 24 bytes into the
  // IPv6 header, and it must be the peer-address of the relay-reply.
  EXPECT_EQ(IPAddr::FromBytes({f.data() + 22 + 24, 16}).String(), "fe80::1");  // the peer-address
  auto pkt = packet::ParseVlanTaggedUDP(f);
  ASSERT_TRUE(pkt);
  EXPECT_EQ((*pkt)->Tag(), (VlanTag{100, 200}));
  EXPECT_EQ((*pkt)->DstPort(), 546);
  EXPECT_EQ((*pkt)->SrcAddr().String(), "2001:db8:100::1");
  auto payload = std::vector<uint8_t>((*pkt)->Payload().begin(), (*pkt)->Payload().end());
  // The client gets the inner message exactly as encoded, without the relay-reply wrapper.
  EXPECT_EQ(payload, dhcpv6::EncodeMessage(inner));
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        R"({"level":"debug","vlan":"100.200","type":"REPLY","message":"Received DHCPv6 server reply"})",
                        R"({"level":"info","vlan":"100.200","address":"2001:db8::10","prefix_len":0,"valid":7200000,"message":"Intercepted DHCPv6 address"})",
                        R"({"level":"debug","address":"2001:db8::10","prefix_len":0,"vlan":"100.200","interface":"eth1","message":"Installed IPv6 route"})",
                        R"({"level":"info","vlan":"100.200","address":"2001:db8:1200::","prefix_len":40,"valid":3600000,"message":"Intercepted DHCPv6 address"})",
                        R"({"level":"debug","address":"2001:db8:1200::","prefix_len":40,"vlan":"100.200","interface":"eth1","message":"Installed IPv6 route"})",
                        R"({"level":"debug","vlan":"100.200","dst":"02:00:00:00:00:01","interface":"eth1","message":"Forwarded DHCPv6 reply to client"})"}));
}

// The server withdraws what it grants with valid lifetime 0 (RFC 8415
// section 18.2.10.1): those entries get no route, the others keep theirs.
TEST_F(RelayTest, WithdrawnAddressesAndPrefixesAreNotRouted) {
  Message inner = Message::ClientServer(dhcpv6::MsgReply, {1, 2, 3});
  // Each IA body is IAID 1 or 2 followed by eight zero bytes for T1 and T2, written inline here.
  std::vector<uint8_t> iana = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, iapd = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  // Both addresses get preferred lifetime 0. Only 2001:db8::11, with valid 7200, should be routed.
  for (auto [text, valid] : {std::pair{"2001:db8::10", 0u}, std::pair{"2001:db8::11", 7200u}}) {
    std::vector<uint8_t> iaaddr;
    PutAddress(iaaddr, text);
    Put32(iaaddr, 0);
    Put32(iaaddr, valid);
    PutOption(iana, dhcpv6::OptIAAddr, iaaddr);
  }
  std::vector<uint8_t> iaprefix;
  // The prefix also has valid lifetime 0, so the IA_PD yields no route.
  Put32(iaprefix, 0);
  Put32(iaprefix, 0);
  iaprefix.push_back(40);
  PutAddress(iaprefix, "2001:db8:1200::");
  PutOption(iapd, dhcpv6::OptIAPrefix, iaprefix);
  inner.AppendOption(dhcpv6::OptIANA, iana);
  inner.AppendOption(dhcpv6::OptIAPD, iapd);
  ASSERT_TRUE(r->HandleServerReply(RelayReply(inner, "site1/eth1/custs.100.200", true), kServer, true));
  EXPECT_EQ(journal, (Journal{
                         "route 2001:db8::11/0 gw=- src=2001:db8:100::1 tag=100.200 parent=eth1 mtu=1400/1500",
                         "frame eth1"}));
}

TEST_F(RelayTest, Dhcpv6ReplyForAnInterfaceThatIsNotDownstreamIsDropped) {
  // eth9 is not a downstream interface. The reply is dropped with a warning naming VLAN 100, and
  // no route is attempted even for the granted address.
  ASSERT_TRUE(r->HandleServerReply(RelayReply(GrantingReply(dhcpv6::MsgReply), "site1/eth9/custs.100", true), kServer,
                                   true));
  EXPECT_TRUE(journal.empty());
  EXPECT_THAT(Logs(), ::testing::Contains(
                          R"({"level":"warn","vlan":"100","interface":"eth9","message":"Reply names an interface that is not a downstream interface, dropped"})"));
}

TEST_F(RelayTest, Dhcpv6LegacyInterfaceIdFallsBackToTheFirstInterface) {
  // The legacy interface-ID custs.100.200 names no interface. The fallback eth0 becomes the parent
  // of every route and the interface the frame leaves on.
  ASSERT_TRUE(r->HandleServerReply(RelayReply(GrantingReply(dhcpv6::MsgReply), "custs.100.200", false), kServer, true));
  // The routes are made with the fallback interface as parent, then the frame leaves on it.
  EXPECT_EQ(journal.at(0), "route 2001:db8::10/0 gw=- src=2001:db8:100::1 tag=100.200 parent=eth0 mtu=1400/1500");
  EXPECT_EQ(journal.back(), "frame eth0");
  EXPECT_THAT(Logs(), ::testing::Contains(
                          R"({"level":"debug","vlan":"100.200","fallback":"eth0","message":"Legacy format and VLAN not found, using first downstream interface"})"));
}

TEST_F(RelayTest, ReplyWithoutEchoedMacIsBroadcastAndFailedRoutesDoNotStopIt) {
  // Only the first route, the address, fails. The prefix route is still tried and the frame is
  // still sent, giving three journal entries.
  kernel.failures = 1;
  ASSERT_TRUE(r->HandleServerReply(RelayReply(GrantingReply(dhcpv6::MsgReply), "site1/eth1/custs.100.200", false),
                                   kServer, true));
  ASSERT_EQ(journal.size(), 3u);  // both routes tried, frame sent
  // Without the echoed MAC, the destination is the broadcast MAC.
  EXPECT_EQ(MacString({eth1.frames.at(0).data(), 6}), "ff:ff:ff:ff:ff:ff");
  EXPECT_THAT(Logs(), ::testing::Contains(
                          R"({"level":"error","error":"kernel says no","address":"2001:db8::10","prefix_len":0,"message":"Failed to install route"})"));
}

TEST_F(RelayTest, AdvertiseIsForwardedWithoutRoutesAndOtherTypesAreNot) {
  // An advertise is forwarded to the client, but its grants get no routes.
  ASSERT_TRUE(r->HandleServerReply(RelayReply(GrantingReply(dhcpv6::MsgAdvertise), "site1/eth1/custs.100", false),
                                   kServer, true));
  EXPECT_EQ(journal, (Journal{"frame eth1"}));
  logs.Clear();
  // A request coming from the server side is not forwarded. The journal keeps only the earlier
  // frame, and a debug line names the type.
  ASSERT_TRUE(r->HandleServerReply(RelayReply(GrantingReply(dhcpv6::MsgRequest), "site1/eth1/custs.100", false),
                                   kServer, true));
  EXPECT_EQ(journal.size(), 1u);
  EXPECT_EQ(Logs().back(), R"({"level":"debug","type":"REQUEST","message":"Not forwarding message type to client"})");
}

TEST_F(RelayTest, Dhcpv6RepliesFromElsewhereOrUnusableAreDropped) {
  const auto reply = RelayReply(GrantingReply(dhcpv6::MsgReply), "site1/eth1/custs.100.200", true);
  // Unlike the DHCPv4 path's warnings, a relay-reply from an unknown server address is dropped
  // with no log line at all.
  ASSERT_TRUE(r->HandleServerReply(reply, {*IPAddr::Parse("2001:db8:ffff::11"), 547, kUplinkIndex}, true));
  EXPECT_TRUE(Logs().empty());
  // An empty interface-ID makes unwrapping fail. That is logged as a warning and the call still
  // succeeds.
  ASSERT_TRUE(r->HandleServerReply(RelayReply(GrantingReply(dhcpv6::MsgReply), "", true), kServer, true));
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        R"({"level":"warn","error":"missing required option","message":"Failed to unwrap DHCPv6 relay reply"})"}));
  EXPECT_TRUE(journal.empty());
  // A one-byte datagram fails to parse, and that error is returned.
  auto st = r->HandleServerReply(Bytes("\x0d"), kServer, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("parsing DHCPv6 reply: "));
}

TEST_F(RelayTest, Dhcpv6ReplyWithoutGiaddrComesFromTheUnspecifiedAddress) {
  // The circuit custs.300 gives tag 300.0. With no IPv6 giaddr for it, the route has no source and
  // the frame goes out from the unspecified address.
  ASSERT_TRUE(r->HandleServerReply(RelayReply(GrantingReply(dhcpv6::MsgReply), "site1/eth0/custs.300", false),
                                   kServer, true));
  EXPECT_EQ(journal.at(0), "route 2001:db8::10/0 gw=- src=- tag=300.0 parent=eth0 mtu=1400/1500");
  auto pkt = packet::ParseVlanTaggedUDP(eth0.frames.at(0));
  ASSERT_TRUE(pkt);
  EXPECT_EQ((*pkt)->SrcAddr().String(), "::");
}

TEST_F(RelayTest, Dhcpv6RelayForwardGoesToEachServerAndAnyServerMayReply) {
  // The second DHCPv6 server is written quoted, and both forms are read as addresses. The
  // relay-forward goes to each server in list order with the same bytes.
  Build("192.0.2.10", "[2001:db8:ffff::10, '2001:db8:ffff::11']");
  auto solicit = dhcpv6::EncodeMessage(Message::ClientServer(dhcpv6::MsgSolicit, {9, 9, 9}));
  ASSERT_TRUE(r->HandleClientPacket(*ClientPacket({100, 200}, true, 547, solicit), 1));
  EXPECT_EQ(journal, (Journal{"send 2001:db8:ffff::10:547", "send 2001:db8:ffff::11:547"}));
  ASSERT_EQ(socketV6.sent.size(), 2u);
  EXPECT_EQ(socketV6.sent[0].first, socketV6.sent[1].first);
  // Relayed is counted per server position, so the send to the second server counts at index 1.
  EXPECT_EQ(counters->Relayed(metrics::Family::kIPv6, 1).Value(), 1u);

  journal.clear();
  const auto advertise = RelayReply(GrantingReply(dhcpv6::MsgAdvertise), "site1/eth1/custs.100.200", true);
  // Only the reply from the listed server 2001:db8:ffff::11 reaches eth1. The one from ::12 is
  // counted under kSender instead.
  ASSERT_TRUE(r->HandleServerReply(advertise, {*IPAddr::Parse("2001:db8:ffff::11"), 547, kUplinkIndex}, true));
  ASSERT_TRUE(r->HandleServerReply(advertise, {*IPAddr::Parse("2001:db8:ffff::12"), 547, kUplinkIndex}, true));
  EXPECT_EQ(journal, (Journal{"frame eth1"}));
  EXPECT_EQ(counters->RepliesReceived(metrics::Family::kIPv6, 1).Value(), 1u);
  EXPECT_EQ(counters->RepliesDropped(metrics::Family::kIPv6, metrics::ReplyDropped::kSender).Value(), 1u);
  EXPECT_EQ(counters->FramesSent(1, metrics::Family::kIPv6).Value(), 1u);
}

}  // namespace
}  // namespace tallowgate::relay::testing
