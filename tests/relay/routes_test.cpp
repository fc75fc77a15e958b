// Routes over time against the fake kernel: deadlines from leases, their
// end, renewals, and a client's RELEASE or DECLINE.
#include <chrono>

#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"
#include "dhcpv6/message.h"
#include "fixture.h"

namespace tallowgate::relay::testing {
namespace {

using std::chrono::seconds;

// Replies arrive on the uplink index, so the trust check accepts them.
const UdpAddr kServerV4{IPAddr::V4(192, 0, 2, 10), 67, kUplinkIndex};
const UdpAddr kServerV6{*IPAddr::Parse("2001:db8:ffff::10"), 547, kUplinkIndex};

// A DHCPACK for yiaddr to customer 100.inner on eth1 with option 51 as
// given (none when empty).
std::vector<uint8_t> Ack(const char* yiaddr, std::vector<uint8_t> lease, uint16_t inner = 200) {
  // The circuit id picks the customer link custs.100.inner on eth1.
  auto m = dhcpv4::ParseMessage(
      ServerReply(dhcpv4::MessageTypeAck, 0, "site1/eth1/custs.100." + std::to_string(inner)));
  m->YIAddr = *IPAddr::Parse(yiaddr);
  // Erasing before the optional set makes an empty lease produce an ack with no option 51 at all,
  // instead of the fixture's own value.
  m->Options.erase(dhcpv4::OptionLeaseTime);
  if (!lease.empty()) m->Options[dhcpv4::OptionLeaseTime] = lease;
  return dhcpv4::EncodeMessage(*m);
}

// A client's DHCPRELEASE of ciaddr, or DHCPDECLINE of it in option 50.
std::vector<uint8_t> GiveBack(uint8_t type, const char* address) {
  dhcpv4::Message m;
  m.Op = 1;
  m.HType = 1;
  m.Xid = 7;
  m.CHAddr = kClientMAC;
  m.Options[dhcpv4::OptionMessageType] = {type};
  const IPAddr given = *IPAddr::Parse(address);
  // DECLINE carries the address as its four IPv4 bytes, so As4 needs an IPv4 address.
  if (type == dhcpv4::MessageTypeRelease) {
    m.CIAddr = given;
  } else {
    const IPAddr::V4Bytes bytes = *given.As4();
    m.Options[dhcpv4::OptionRequestedIP] = {bytes.begin(), bytes.end()};
  }
  return dhcpv4::EncodeMessage(m);
}

// IA_NA with 2001:db8::10 and IA_PD with 2001:db8:1200::/40, valid
// lifetime as given, in a message of this type.
dhcpv6::Message WithIAs(uint8_t type, uint32_t valid) {
  dhcpv6::Message m = dhcpv6::Message::ClientServer(type, {1, 2, 3});
  std::vector<uint8_t> iaaddr, iana = {0, 0, 0, 1}, iapd = {0, 0, 0, 2}, iaprefix;
  PutAddress(iaaddr, "2001:db8::10");
  // The preferred lifetime is half the valid one, except the all-ones value, which stays infinite
  // in both fields.
  Put32(iaaddr, valid == 0xffffffff ? valid : valid / 2);
  Put32(iaaddr, valid);
  // T1 and T2 are zero after each IAID: 1 for IA_NA and 2 for IA_PD.
  Put32(iana, 0), Put32(iana, 0);
  PutOption(iana, dhcpv6::OptIAAddr, iaaddr);
  Put32(iaprefix, valid == 0xffffffff ? valid : valid / 2);
  Put32(iaprefix, valid);
  // The IAPREFIX layout is preferred lifetime, valid lifetime, prefix length, then prefix.
  iaprefix.push_back(40);
  PutAddress(iaprefix, "2001:db8:1200::");
  Put32(iapd, 0), Put32(iapd, 0);
  PutOption(iapd, dhcpv6::OptIAPrefix, iaprefix);
  m.AppendOption(dhcpv6::OptIANA, iana);
  m.AppendOption(dhcpv6::OptIAPD, iapd);
  return m;
}

class RoutesTest : public RelayTest {
 protected:
  RoutesTest() {
    // Rebuild makes the relay take this routes section. Each route gets protocol 200, and its end
    // is the lease end plus 60 seconds of grace.
    routes = {.Protocol = 200, .Expire = true, .Grace = seconds(60)};
    Rebuild();
  }
  void Client(packet::VlanTag tag, int iface, bool v6, const std::vector<uint8_t>& message) {
    // The destination port is 547 for DHCPv6 and 67 for DHCPv4. iface is the index the packet came
    // in on.
    auto pkt = ClientPacket(tag, v6, v6 ? 547 : 67, message);
    ASSERT_TRUE(r->HandleClientPacket(*pkt, iface));
  }
  // The journal's route removals.
  std::vector<std::string> Unroutes() const {
    std::vector<std::string> out;
    for (const auto& line : journal)
      if (line.starts_with("unroute")) out.push_back(line);
    return out;
  }
};

TEST_F(RoutesTest, ADhcpv4RouteEndsAtLeasePlusGraceAndNotBefore) {
  const auto start = now;
  // Option 51 holds 0x00000e10, which is 3600 seconds, so the timer is due at 3600 + 60 = 3660.
  ASSERT_TRUE(r->HandleServerReply(Ack("10.1.2.3", {0, 0, 0x0e, 0x10}), kServerV4, false));
  // A DHCPv4 route carries no expires=, so the relay removes it itself at the deadline.
  EXPECT_EQ(journal.front(), "route 10.1.2.3/32 gw=- src=10.1.0.1 tag=100.200 parent=eth1 mtu=1400/1500 proto=200");
  EXPECT_EQ(r->NextTimer(), start + seconds(3600 + 60));

  // One second early nothing happens; at exactly 3660 the route goes.
  now = start + seconds(3659);
  r->RunTimers();
  EXPECT_TRUE(Unroutes().empty());
  EXPECT_EQ(kernel.routes.size(), 1u);

  now = start + seconds(3660);
  r->RunTimers();
  EXPECT_EQ(Unroutes(), (std::vector<std::string>{"unroute 10.1.2.3/32 proto=200 link=40"}));
  EXPECT_TRUE(kernel.routes.empty());
  EXPECT_EQ(r->NextTimer(), std::nullopt);
  EXPECT_EQ(logs.Count(R"({"level":"info","prefix":"10.1.2.3/32","link":"custs.100.200","message":"Route expired"})"),
            1u);
  EXPECT_EQ(counters->RoutesRemoved(metrics::Family::kIPv4, metrics::RouteRemoval::kExpired).Value(), 1u);
  EXPECT_EQ(counters->RoutesHeld(metrics::Family::kIPv4).Value(), 0);
}

// A renewal replaces route and deadline; so does the address granted to
// another customer, whose link the route then follows.
TEST_F(RoutesTest, ANewAckForTheAddressReplacesItsDeadline) {
  const auto start = now;
  ASSERT_TRUE(r->HandleServerReply(Ack("10.1.2.3", {0, 0, 0x0e, 0x10}), kServerV4, false));
  now = start + seconds(1800);
  // The renewal at 1800 moves the end to 1800 + 3660 = 5460, so the old end at 3660 passes without
  // a removal.
  ASSERT_TRUE(r->HandleServerReply(Ack("10.1.2.3", {0, 0, 0x0e, 0x10}), kServerV4, false));
  EXPECT_EQ(r->NextTimer(), start + seconds(1800 + 3660));
  now = start + seconds(3660);
  r->RunTimers();
  EXPECT_TRUE(Unroutes().empty());

  // The same address is now acked for 100.300. The book keeps one route for it, and the single
  // later unroute names the new customer's link.
  ASSERT_TRUE(r->HandleServerReply(Ack("10.1.2.3", {0, 0, 0x0e, 0x10}, 300), kServerV4, false));
  EXPECT_EQ(r->Routes().Size(), 1u);
  now += seconds(3660);
  r->RunTimers();
  EXPECT_EQ(Unroutes(), (std::vector<std::string>{"unroute 10.1.2.3/32 proto=200 link=41"}));
}

TEST_F(RoutesTest, ARouteTakenOverByTheOperatorIsLeftAlone) {
  ASSERT_TRUE(r->HandleServerReply(Ack("10.1.2.3", {0, 0, 0x0e, 0x10}), kServerV4, false));
  // Protocol 4 is the kernel's static protocol. The relay still tries one unroute with proto=200,
  // the fake kernel keeps the route, and the relay drops it from its book with a different log
  // line.
  kernel.routes["10.1.2.3/32"].first = 4;  // "ip route replace ... proto static"
  now += seconds(3660);
  r->RunTimers();
  EXPECT_EQ(Unroutes().size(), 1u);
  EXPECT_EQ(kernel.routes.size(), 1u);
  EXPECT_EQ(logs.Count("Route expired"), 0u);
  EXPECT_EQ(logs.Count("Expired route is no longer the relay's, left alone"), 1u);
  EXPECT_EQ(r->Routes().Size(), 0u);
}

TEST_F(RoutesTest, InfiniteOrMissingLeaseTimeGivesARouteWithoutEnd) {
  // All-ones means infinite, and an empty vector means no option 51. The second ack replaces the
  // first, so Size stays 1 and the log appears twice.
  for (const auto& lease : {std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff}, std::vector<uint8_t>{}}) {
    ASSERT_TRUE(r->HandleServerReply(Ack("10.1.2.3", lease), kServerV4, false));
    EXPECT_EQ(r->NextTimer(), std::nullopt);
    EXPECT_EQ(r->Routes().Size(), 1u);
  }
  EXPECT_EQ(logs.Count("Lease without end, route kept until replaced or released"), 2u);
}

TEST_F(RoutesTest, Dhcpv6RoutesCarryTheirEndToTheKernel) {
  const auto start = now;
  // The valid lifetime of 7200 plus 60 seconds of grace gives expires=7260 on both the IA_NA
  // address and the IA_PD prefix. The prefix goes via fe80::1.
  auto reply = RelayReply(WithIAs(dhcpv6::MsgReply, 7200), "site1/eth1/custs.100.200", true);
  ASSERT_TRUE(r->HandleServerReply(reply, kServerV6, true));
  EXPECT_EQ(journal[0], "route 2001:db8::10/0 gw=- src=2001:db8:100::1 tag=100.200 parent=eth1 mtu=1400/1500 "
                        "proto=200 expires=7260");
  EXPECT_EQ(journal[1], "route 2001:db8:1200::/40 gw=fe80::1 src=2001:db8:100::1 tag=100.200 parent=eth1 "
                        "mtu=1400/1500 proto=200 expires=7260");
  EXPECT_EQ(r->NextTimer(), start + seconds(7260));
  EXPECT_EQ(counters->RoutesHeld(metrics::Family::kIPv6).Value(), 2);
  // The kernel removes them; the relay forgets them and says so.
  now = start + seconds(7260);
  r->RunTimers();
  EXPECT_TRUE(Unroutes().empty());
  EXPECT_EQ(r->Routes().Size(), 0u);
  EXPECT_EQ(logs.Count("Route expired"), 2u);

  journal.clear();
  // An infinite lifetime gives neither expires= nor a timer.
  auto endless = RelayReply(WithIAs(dhcpv6::MsgReply, 0xffffffff), "site1/eth1/custs.100.200", true);
  ASSERT_TRUE(r->HandleServerReply(endless, kServerV6, true));
  EXPECT_EQ(journal[0], "route 2001:db8::10/0 gw=- src=2001:db8:100::1 tag=100.200 parent=eth1 mtu=1400/1500 "
                        "proto=200");
  EXPECT_EQ(r->NextTimer(), std::nullopt);
}

// Customer 100.200 holds 10.1.2.3. Its own RELEASE or DECLINE removes the
// route; the same address given back by another customer, by the same
// VLANs on another interface, or by a VLAN that is not relayed, does not.
TEST_F(RoutesTest, OnlyTheCustomerHoldingTheRouteCanReleaseIt) {
  ASSERT_TRUE(r->HandleServerReply(Ack("10.1.2.3", {0, 0, 0x0e, 0x10}, 300), kServerV4, false));  // 100.300: link 40
  ASSERT_TRUE(r->HandleServerReply(Ack("10.1.2.4", {0, 0, 0x0e, 0x10}), kServerV4, false));       // 100.200: link 41
  journal.clear();

  Client({100, 200}, 1, false, GiveBack(dhcpv4::MessageTypeRelease, "10.1.2.3"));  // another customer
  Client({100, 300}, 0, false, GiveBack(dhcpv4::MessageTypeRelease, "10.1.2.3"));  // its VLANs on eth0
  Client({300, 300}, 1, false, GiveBack(dhcpv4::MessageTypeRelease, "10.1.2.3"));  // no giaddr: not relayed
  // The only unroute comes from the first release, aimed at 100.200's own link, which has no such
  // route. The eth0 release and the unrelayed release issue none.
  EXPECT_EQ(Unroutes(), (std::vector<std::string>{"unroute 10.1.2.3/32 proto=200 link=41"}));
  EXPECT_EQ(kernel.routes.size(), 2u);
  EXPECT_EQ(logs.Count("Route released"), 0u);

  Client({100, 300}, 1, false, GiveBack(dhcpv4::MessageTypeRelease, "10.1.2.3"));
  Client({100, 200}, 1, false, GiveBack(dhcpv4::MessageTypeDecline, "10.1.2.4"));
  EXPECT_TRUE(kernel.routes.empty());
  EXPECT_EQ(r->Routes().Size(), 0u);
  EXPECT_EQ(r->NextTimer(), std::nullopt);
  EXPECT_EQ(logs.Count(R"("prefix":"10.1.2.3/32","link":"custs.100.300","message":"Route released"})"), 1u);
  EXPECT_EQ(logs.Count(R"("prefix":"10.1.2.4/32","link":"custs.100.200","message":"Route released"})"), 1u);
  // Both messages still reached the server.
  EXPECT_EQ(socketV4.sent.size(), 4u);
  EXPECT_EQ(counters->RoutesRemoved(metrics::Family::kIPv4, metrics::RouteRemoval::kReleased).Value(), 2u);
}

TEST_F(RoutesTest, Dhcpv6ReleaseAndDeclineRemoveTheListedAddressesAndPrefixes) {
  for (uint8_t type : {dhcpv6::MsgRelease, dhcpv6::MsgDecline}) {
    SCOPED_TRACE(type);
    auto reply = RelayReply(WithIAs(dhcpv6::MsgReply, 7200), "site1/eth1/custs.100.200", true);
    ASSERT_TRUE(r->HandleServerReply(reply, kServerV6, true));
    ASSERT_EQ(kernel.routes.size(), 2u);
    // Valid 0 still lists the same address and prefix, so both routes go. Two rounds of two give
    // the four releases counted below.
    Client({100, 200}, 1, true, dhcpv6::EncodeMessage(WithIAs(type, 0)));
    EXPECT_TRUE(kernel.routes.empty());
    EXPECT_EQ(r->Routes().Size(), 0u);
  }
  EXPECT_EQ(logs.Count("Route released"), 4u);
  EXPECT_EQ(counters->RoutesRemoved(metrics::Family::kIPv6, metrics::RouteRemoval::kReleased).Value(), 4u);
}

// Without a routes section: the boot protocol, no expiry, no book, and a
// RELEASE is relayed without touching a route.
TEST_F(RelayTest, WithoutExpiryNoRouteEverEnds) {
  // Without a routes section the lines carry no proto= or expires=, and the relay keeps no book.
  // The RELEASE is only forwarded, as the final send shows, with no unroute.
  ASSERT_TRUE(r->HandleServerReply(ServerReply(dhcpv4::MessageTypeAck, 0, "site1/eth1/custs.100.200"), kServerV4,
                                   false));
  ASSERT_TRUE(r->HandleServerReply(RelayReply(WithIAs(dhcpv6::MsgReply, 7200), "site1/eth1/custs.100.200", true),
                                   kServerV6, true));
  auto release = ClientPacket({100, 200}, false, 67, GiveBack(dhcpv4::MessageTypeRelease, "10.1.2.3"));
  ASSERT_TRUE(r->HandleClientPacket(*release, 1));
  EXPECT_EQ(journal, (Journal{"route 10.1.2.3/32 gw=- src=10.1.0.1 tag=100.200 parent=eth1 mtu=1400/1500",
                              "frame eth1",
                              "route 2001:db8::10/0 gw=- src=2001:db8:100::1 tag=100.200 parent=eth1 mtu=1400/1500",
                              "route 2001:db8:1200::/40 gw=fe80::1 src=2001:db8:100::1 tag=100.200 parent=eth1 "
                              "mtu=1400/1500",
                              "frame eth1", "send 192.0.2.10:67"}));
  EXPECT_EQ(r->NextTimer(), std::nullopt);
  EXPECT_EQ(r->Routes().Size(), 0u);
}

}  // namespace
}  // namespace tallowgate::relay::testing
