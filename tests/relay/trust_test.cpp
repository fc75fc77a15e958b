// Who may speak for the servers: the sender and the interface a reply
// came in on, for both families.
#include "dhcpv6/message.h"
#include "fixture.h"

namespace tallowgate::relay::testing {
namespace {

std::vector<uint8_t> Offer() { return ServerReply(2, 0, "site1/eth1/custs.100"); }

std::vector<uint8_t> Advertise() {
  return RelayReply(dhcpv6::Message::ClientServer(dhcpv6::MsgAdvertise, {1, 2, 3}), "site1/eth1/custs.100", false);
}

class TrustTest : public RelayTest {
 protected:
  TrustTest() {
    kernel.stacks[3] = {"eth1"};                        // a downstream interface
    kernel.stacks[4] = {"custs.100", "eth1"};           // a customer link
    kernel.stacks[5] = {"custs.100.200", "custs.100", "eth1"};
    kernel.stacks[6] = {"vlan7", "uplink0"};            // a VLAN on the uplink
  }
  bool Delivered(bool isV6, const UdpAddr& from) {
    journal.clear();
    EXPECT_TRUE(r->HandleServerReply(isV6 ? Advertise() : Offer(), from, isV6));
    return journal == Journal{"frame eth1"};
  }
};

TEST_F(TrustTest, RepliesCountOnlyFromTheUpstreamSide) {
  const IPAddr servers[] = {IPAddr::V4(192, 0, 2, 10), *IPAddr::Parse("2001:db8:ffff::10")};
  for (bool isV6 : {false, true}) {
    const IPAddr& server = servers[isV6];
    const uint16_t port = isV6 ? 547 : 67;
    EXPECT_TRUE(Delivered(isV6, {server, port, kUplinkIndex}));
    EXPECT_TRUE(Delivered(isV6, {server, port, 6}));
    // The server's address forged by a customer through its own link, or
    // arriving on the downstream interface itself, or from nowhere known.
    for (int index : {5, 4, 3, 0, 99}) EXPECT_FALSE(Delivered(isV6, {server, port, index})) << index;
    now += std::chrono::seconds(1);
  }
  const auto lines = Logs();
  EXPECT_THAT(lines, ::testing::Contains(
                         R"({"level":"warn","from":"192.0.2.10","interface":"custs.100.200","message":"Refused server reply from the customer side"})"));
  EXPECT_THAT(lines, ::testing::Contains(
                         R"({"level":"warn","from":"192.0.2.10","ifindex":0,"message":"Refused server reply: its interface is unknown"})"));
}

TEST_F(TrustTest, RefusalsHaveTheirReasons) {
  const UdpAddr server{IPAddr::V4(192, 0, 2, 10), 67, kUplinkIndex};
  EXPECT_EQ(r->CheckReplySource(server, false), ReplyRefusal::kAccepted);
  EXPECT_EQ(r->CheckReplySource({IPAddr::V4(192, 0, 2, 11), 67, kUplinkIndex}, false), ReplyRefusal::kNotAServer);
  EXPECT_EQ(r->CheckReplySource({server.IP, 67, 4}, false), ReplyRefusal::kCustomerSide);
  EXPECT_EQ(r->CheckReplySource({server.IP, 67, 0}, false), ReplyRefusal::kIngressUnknown);
  EXPECT_EQ(ReplyRefusalName(ReplyRefusal::kCustomerSide), "customer_side");
}

// With the default server_ipv6, ff02::1:2, no reply can match the address:
// any unicast sender on the upstream side is a server.
TEST_F(TrustTest, MulticastServerAddressAcceptsAnyUnicastServerUpstream) {
  cfg.ServerIPv6s = {config::DHCPv6AllServers()};
  Rebuild();
  EXPECT_TRUE(Delivered(true, {*IPAddr::Parse("fe80::5%uplink0"), 547, kUplinkIndex}));
  EXPECT_TRUE(Delivered(true, {*IPAddr::Parse("2001:db8:ffff::77"), 547, kUplinkIndex}));
  EXPECT_FALSE(Delivered(true, {*IPAddr::Parse("fe80::5"), 547, 4}));  // a customer's link
  EXPECT_FALSE(Delivered(true, {*IPAddr::Parse("ff02::1:2"), 547, kUplinkIndex}));
  EXPECT_FALSE(Delivered(true, {*IPAddr::Parse("::"), 547, kUplinkIndex}));
}

}  // namespace
}  // namespace tallowgate::relay::testing

namespace tallowgate::relay::testing {
namespace {

// custs.100 of eth1's customer must not carry the routes of eth0's
// customer on the same VLANs, nor a stray custs.100.200 on another link.
TEST_F(RelayTest, CustomerLinksOfAnotherInterfaceGetNoRoute) {
  const UdpAddr server{IPAddr::V4(192, 0, 2, 10), 67, kUplinkIndex};
  struct Case {
    std::string circuit;
    std::map<std::string, std::string> parents;
    std::string refusal;  // empty: routed
  };
  const Case cases[] = {
      {"site1/eth0/custs.100", {{"custs.100", "eth1"}},
       R"({"level":"error","link":"custs.100","parent":"eth1","interface":"eth0","message":"Customer link sits on another interface, nothing routed through it"})"},
      {"site1/eth0/custs.100.200", {{"custs.100", "eth1"}, {"custs.100.200", "custs.100"}},
       R"({"level":"error","link":"custs.100","parent":"eth1","interface":"eth0","message":"Customer link sits on another interface, nothing routed through it"})"},
      {"site1/eth1/custs.100.200", {{"custs.100", "eth1"}, {"custs.100.200", "custs.7"}},
       R"({"level":"error","link":"custs.100.200","parent":"custs.7","interface":"eth1","message":"Customer link sits on another interface, nothing routed through it"})"},
      {"site1/eth1/custs.100.200", {{"custs.100", "eth1"}, {"custs.100.200", "custs.100"}}, ""},
      {"site1/eth0/custs.100.200", {}, ""},  // nothing exists yet: created on eth0
      {"site1/eth0/custs.100.200", {{"custs.100.200", ""}}, ""},  // an operator's own link, on no parent
  };
  for (const Case& c : cases) {
    journal.clear();
    logs.Clear();
    now += std::chrono::seconds(1);
    kernel.parents = c.parents;
    ASSERT_TRUE(r->HandleServerReply(ServerReply(5, 0, c.circuit), server, false));
    SCOPED_TRACE(c.circuit);
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().starts_with("frame "), true);  // the reply goes out either way
    EXPECT_EQ(journal.front().starts_with("route "), c.refusal.empty());
    if (!c.refusal.empty()) {
      EXPECT_THAT(Logs(), ::testing::Contains(c.refusal));
    }
  }
}

}  // namespace
}  // namespace tallowgate::relay::testing
