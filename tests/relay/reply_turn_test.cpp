// The server replies of one turn of the loop (Relay::HandleServerReplies):
// their routes reach the kernel together, and each reply keeps the outcome,
// events and frame it has when handled alone.
#include "dhcpv4/message.h"
#include "dhcpv6/message.h"
#include "fixture.h"

namespace tallowgate::relay::testing {
namespace {

const UdpAddr kServerV4{IPAddr::V4(192, 0, 2, 10), 67, kUplinkIndex};
const UdpAddr kServerV6{*IPAddr::Parse("2001:db8:ffff::10"), 547, kUplinkIndex};

// A DHCPACK granting yiaddr, its option 82 naming circuit.
std::vector<uint8_t> AckFor(const char* yiaddr, std::string_view circuit) {
  dhcpv4::Message m = *dhcpv4::ParseMessage(ServerReply(5, 0, circuit));
  m.YIAddr = *IPAddr::Parse(yiaddr);
  return dhcpv4::EncodeMessage(m);
}

// A DHCPv6 Reply granting 2001:db8::10 and 2001:db8::11 in one IA_NA.
std::vector<uint8_t> ReplyGrantingTwo() {
  dhcpv6::Message inner = dhcpv6::Message::ClientServer(dhcpv6::MsgReply, {1, 2, 3});
  std::vector<uint8_t> iana = {0, 0, 0, 1};
  Put32(iana, 0), Put32(iana, 0);
  for (const char* address : {"2001:db8::10", "2001:db8::11"}) {
    std::vector<uint8_t> iaaddr;
    PutAddress(iaaddr, address);
    Put32(iaaddr, 3600);
    Put32(iaaddr, 7200);
    PutOption(iana, dhcpv6::OptIAAddr, iaaddr);
  }
  inner.AppendOption(dhcpv6::OptIANA, iana);
  return RelayReply(inner, "site1/eth1/custs.100.200", true);
}

struct Turn {
  std::vector<std::vector<uint8_t>> data;
  std::vector<Relay::ServerDatagram> datagrams;
  void Add(std::vector<uint8_t> bytes, bool v6) {
    data.push_back(std::move(bytes));
    datagrams.push_back({{}, v6 ? &kServerV6 : &kServerV4, v6});
  }
  std::span<const Relay::ServerDatagram> Datagrams() {
    for (size_t i = 0; i < data.size(); ++i) datagrams[i].Data = data[i];
    return datagrams;
  }
};

// With the customer's links in place, one call takes every route of the
// turn, and the turn's frames leave together; a refused route or frame is
// its own reply's failure, in the middle of the turn as anywhere, and every
// reply goes on in arrival order.
TEST_F(RelayTest, ATurnsRoutesAndFramesGoTogetherAndEachReplyKeepsItsOutcomes) {
  kernel.parents = {{"custs.100", "eth1"}, {"custs.100.200", "custs.100"}};
  kernel.refused = {"2001:db8::10", "10.1.2.4"};
  eth1.refuse = 3;  // the frame of 10.1.2.5
  Turn turn;
  turn.Add(AckFor("10.1.2.3", "site1/eth1/custs.100.200"), false);
  turn.Add(ReplyGrantingTwo(), true);
  turn.Add(AckFor("10.1.2.4", "site1/eth1/custs.100.200"), false);
  turn.Add(AckFor("10.1.2.5", "site1/eth1/custs.100.200"), false);
  std::vector<std::string> failures;
  r->HandleServerReplies(turn.Datagrams(), [&](const Error& e, bool v6) {
    EXPECT_FALSE(v6);
    failures.push_back(e.Message());
  });

  EXPECT_EQ(failures, (std::vector<std::string>{"sending reply on eth1: " + Error::FromErrno(ENOBUFS).Message()}));
  EXPECT_EQ(kernel.batches, (std::vector<size_t>{5}));
  EXPECT_EQ(journal, (Journal{"route 10.1.2.3/32 gw=- src=10.1.0.1 tag=100.200 parent=eth1 mtu=1400/1500",
                              "route 2001:db8::10/0 gw=- src=2001:db8:100::1 tag=100.200 parent=eth1 mtu=1400/1500",
                              "route 2001:db8::11/0 gw=- src=2001:db8:100::1 tag=100.200 parent=eth1 mtu=1400/1500",
                              "route 10.1.2.4/32 gw=- src=10.1.0.1 tag=100.200 parent=eth1 mtu=1400/1500",
                              "route 10.1.2.5/32 gw=- src=10.1.0.1 tag=100.200 parent=eth1 mtu=1400/1500",
                              "frame eth1", "frame eth1", "frame eth1"}));
  // The frames in arrival order (a DHCPv4 frame's yiaddr at the IPv4
  // destination of the double-tagged frame).
  ASSERT_EQ(eth1.frames.size(), 3u);
  EXPECT_EQ(IPAddr::FromBytes({eth1.frames[0].data() + 22 + 16, 4}).String(), "10.1.2.3");
  EXPECT_EQ(eth1.frames[1][20], 0x86);  // EtherType 0x86dd
  EXPECT_EQ(IPAddr::FromBytes({eth1.frames[2].data() + 22 + 16, 4}).String(), "10.1.2.4");
  EXPECT_EQ(counters->RoutesInstalled(metrics::Family::kIPv4).Value(), 2u);
  EXPECT_EQ(counters->RoutesFailed(metrics::Family::kIPv4).Value(), 1u);
  EXPECT_EQ(counters->RoutesInstalled(metrics::Family::kIPv6).Value(), 1u);
  EXPECT_EQ(counters->RoutesFailed(metrics::Family::kIPv6).Value(), 1u);
  EXPECT_EQ(counters->RepliesDropped(metrics::Family::kIPv4, metrics::ReplyDropped::kSendFailed).Value(), 1u);
  // Each reply's checks in arrival order, then each reply's routes, then
  // each frame sent.
  const char* v4Received = R"({"level":"debug","vlan":"100.200","type":"ACK","message":"Received DHCPv4 server reply"})";
  const char* v4Forwarded =
      R"({"level":"debug","vlan":"100.200","dst":"02:00:00:00:00:01","interface":"eth1","message":"Forwarded DHCPv4 reply to client"})";
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        v4Received,
                        R"({"level":"info","vlan":"100.200","yiaddr":"10.1.2.3","giaddr":"10.1.0.1","lease":3600000,"message":"Intercepted DHCPACK"})",
                        R"({"level":"debug","vlan":"100.200","type":"REPLY","message":"Received DHCPv6 server reply"})",
                        v4Received,
                        R"({"level":"info","vlan":"100.200","yiaddr":"10.1.2.4","giaddr":"10.1.0.1","lease":3600000,"message":"Intercepted DHCPACK"})",
                        v4Received,
                        R"({"level":"info","vlan":"100.200","yiaddr":"10.1.2.5","giaddr":"10.1.0.1","lease":3600000,"message":"Intercepted DHCPACK"})",
                        R"({"level":"debug","yiaddr":"10.1.2.3","vlan":"100.200","interface":"eth1","message":"Installed IPv4 route"})",
                        R"({"level":"info","vlan":"100.200","address":"2001:db8::10","prefix_len":0,"valid":7200000,"message":"Intercepted DHCPv6 address"})",
                        R"({"level":"error","error":"kernel says no","address":"2001:db8::10","prefix_len":0,"message":"Failed to install route"})",
                        R"({"level":"info","vlan":"100.200","address":"2001:db8::11","prefix_len":0,"valid":7200000,"message":"Intercepted DHCPv6 address"})",
                        R"({"level":"debug","address":"2001:db8::11","prefix_len":0,"vlan":"100.200","interface":"eth1","message":"Installed IPv6 route"})",
                        R"({"level":"error","error":"kernel says no","yiaddr":"10.1.2.4","message":"Failed to install route"})",
                        R"({"level":"debug","yiaddr":"10.1.2.5","vlan":"100.200","interface":"eth1","message":"Installed IPv4 route"})",
                        v4Forwarded,
                        R"({"level":"debug","vlan":"100.200","dst":"02:00:00:00:00:01","interface":"eth1","message":"Forwarded DHCPv6 reply to client"})",
                        v4Forwarded}));
}

// A reply whose customer links do not exist yet may make them with its
// route: the next reply is checked only once that route is in, so another
// interface's customer of the same VLANs is refused as it is one reply at
// a time. Replies that fail or are dropped at their checks stay in place.
TEST_F(RelayTest, AReplyThatMayMakeLinksIsRoutedBeforeTheNextIsChecked) {
  kernel.madeLinksExist = true;
  Turn turn;
  turn.Add(AckFor("10.1.2.3", "site1/eth1/custs.100.200"), false);
  turn.Add(Bytes("x"), false);
  turn.Add(AckFor("10.1.2.4", "site1/eth0/custs.100.200"), false);
  turn.Add(AckFor("10.1.2.5", "site1/eth1/custs.100.200"), false);
  turn.Add(AckFor("10.1.2.6", "site1/eth1/custs.100.200"), false);
  std::vector<std::string> failures;
  r->HandleServerReplies(turn.Datagrams(), [&](const Error& e, bool v6) {
    EXPECT_FALSE(v6);
    failures.push_back(e.Message());
  });

  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("parsing DHCPv4 reply: ")) << failures[0];
  // The first alone; the refused one asks for none; the last two together.
  EXPECT_EQ(kernel.batches, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(journal, (Journal{"route 10.1.2.3/32 gw=- src=10.1.0.1 tag=100.200 parent=eth1 mtu=1400/1500",
                              "frame eth1",
                              "route 10.1.2.5/32 gw=- src=10.1.0.1 tag=100.200 parent=eth1 mtu=1400/1500",
                              "route 10.1.2.6/32 gw=- src=10.1.0.1 tag=100.200 parent=eth1 mtu=1400/1500",
                              "frame eth0", "frame eth1", "frame eth1"}));
  EXPECT_THAT(Logs(), ::testing::Contains(::testing::HasSubstr(
                          R"("link":"custs.100","parent":"eth1","interface":"eth0","message":"Customer link sits on another interface, nothing routed through it")")));
}

}  // namespace
}  // namespace tallowgate::relay::testing
