// Links and routes against the real kernel, each test in a namespace of its
// own. Veth ends stand in for customer links where the kernel has no
// 802.1Q support; what needs real VLAN links is in customer_links_vlan_test.
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "netlink/client.h"
#include "netlink/fake_client.h"
#include "netlink/link.h"
#include "netlink/route.h"
#include "netlink/vlan.h"
#include "support/netns.h"

namespace tallowgate::netlink {
namespace {

using tallowgate::testing::Netns;
using tallowgate::testing::Sh;
using tallowgate::testing::ShOut;
using testing::Count;
using testing::Recorder;
using testing::Request;

// The raw text of "key": value in the first object of ip's JSON output;
// strings come without their quotes. Empty when the key is missing.
std::string Field(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  at += key.size() + 3;
  if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  char close = json[at] == '[' ? ']' : '\0';
  auto end = close ? json.find(close, at) + 1 : json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

int IfIndex(const std::string& name) {
  auto index = Field(ShOut("ip -j link show dev " + name), "ifindex");
  return index.empty() ? 0 : std::stoi(index);
}

bool KernelHasVlans() {
  if (Sh("ip link add name tgvprobe0 type veth peer name tgvprobe1") != 0) return false;
  bool ok = Sh("ip link add link tgvprobe0 name tgvprobe0.5 type vlan id 5 2>/dev/null") == 0;
  Sh("ip link del tgvprobe0");
  return ok;
}

class KernelLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    TALLOWGATE_REQUIRE_NETNS();
    ns_ = std::make_unique<Netns>();
    ASSERT_TRUE(ns_->Ok());
    // The client's socket belongs to the namespace it was opened in.
    auto opened = SocketClient::Open();
    ASSERT_TRUE(opened) << opened.error().Message();
    kernel = std::shared_ptr<Client>(std::move(*opened));
    recorder = std::make_shared<Recorder>(kernel);
  }

  // The two ends of a veth pair, both up, in this namespace.
  void Pair(const std::string& a, const std::string& b) {
    ASSERT_EQ(Sh("ip link add name " + a + " type veth peer name " + b), 0);
    ASSERT_EQ(Sh("ip link set " + a + " up && ip link set " + b + " up"), 0);
  }

  std::shared_ptr<Client> kernel;
  std::shared_ptr<Recorder> recorder;
  MTUConfig mtu{1496, 1492};

 private:
  std::unique_ptr<Netns> ns_;
};

TEST_F(KernelLinks, LookupsOfPresentAndAbsentLinks) {
  Pair("cust0", "cust1");
  auto found = LinkByName(*recorder, "cust0");
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->Index, IfIndex("cust0"));
  EXPECT_EQ((*found)->Name, "cust0");
  EXPECT_EQ((*found)->ParentIndex, IfIndex("cust1"));  // a veth names its peer

  auto absent = LinkByName(*recorder, "nope0");
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_FALSE(*absent);
  auto missing = LinkByNameOrError(*recorder, "nope0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "interface \"nope0\" not found: No such device");
}

// An RTM_DELROUTE with a protocol and an output link removes only a route
// that has both: the relay's route on the link it put it on. The operator's
// route of another protocol, and the relay's own route after a later lease
// moved it to another link, stay (ESRCH).
TEST_F(KernelLinks, RemovalMatchesProtocolAndLink) {
  Pair("custs.100.200", "custs.100.300");
  const int mine = IfIndex("custs.100.200"), other = IfIndex("custs.100.300");
  auto ip = [](const char* text) { return *IPAddr::Parse(text); };
  auto add = [&](const char* prefix, int len, std::optional<IPAddr> gateway, uint16_t inner) {
    auto added = AddRoute(*recorder, {.Prefix = ip(prefix), .PrefixLen = len, .Gateway = gateway, .Outer = 100,
                                      .Inner = inner, .Parent = "eth9", .MTU = mtu, .Protocol = 200});
    ASSERT_TRUE(added) << added.error().Message();
  };
  add("192.0.2.10", 32, std::nullopt, 200);
  add("2001:db8:1200::", 40, ip("fe80::1"), 200);
  EXPECT_EQ(Field(ShOut("ip -j -4 route show 192.0.2.10"), "protocol"), "200");
  ASSERT_EQ(Sh("ip route add 192.0.2.11/32 dev custs.100.200 proto static"), 0);

  struct Case {
    const char* what;
    RouteRemoval removal;
    bool removed;
    const char* show;  // ip route show arguments; empty output when removed
  } cases[] = {
      {"another protocol", {ip("192.0.2.11"), 32, 200, mine}, false, "-4 route show 192.0.2.11"},
      {"another link", {ip("192.0.2.10"), 32, 200, other}, false, "-4 route show 192.0.2.10"},
      {"another protocol of the relay's route", {ip("192.0.2.10"), 32, 201, mine}, false, "-4 route show 192.0.2.10"},
      {"the relay's IPv4 route", {ip("192.0.2.10"), 0, 200, mine}, true, "-4 route show 192.0.2.10"},
      {"no route at all", {ip("192.0.2.12"), 32, 200, mine}, false, "-4 route show 192.0.2.12"},
      {"IPv6 on another link", {ip("2001:db8:1200::"), 40, 200, other}, false, "-6 route show 2001:db8:1200::/40"},
      {"the relay's delegated prefix", {ip("2001:db8:1200::"), 40, 200, mine}, true,
       "-6 route show 2001:db8:1200::/40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto removed = RemoveRoute(*kernel, c.removal);
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_EQ(*removed, c.removed);
    if (c.removed) {
      EXPECT_EQ(ShOut(std::string("ip ") + c.show), "");
    }
  }
  EXPECT_NE(ShOut("ip -4 route show 192.0.2.11"), "");
}

// RTA_EXPIRES gives an IPv6 route its end in the kernel; a replace sets the
// new one, and a route without it has none.
TEST_F(KernelLinks, Ipv6RoutesCarryTheirExpiry) {
  Pair("custs.100.200", "custs.100.300");
  auto expires = [](const std::string& json) {
    const std::string value = Field(json, "expires");
    return value.empty() ? -1 : std::stoi(value);
  };
  for (std::optional<uint32_t> end : {std::optional<uint32_t>(7260), std::optional<uint32_t>(100000),
                                      std::optional<uint32_t>()}) {
    auto added = AddRoute(*recorder, {.Prefix = *IPAddr::Parse("2001:db8:5::10"), .Outer = 100, .Inner = 200,
                                      .Parent = "eth9", .MTU = mtu, .Protocol = 200, .Expires = end});
    ASSERT_TRUE(added) << added.error().Message();
    const std::string route = ShOut("ip -j -6 route show 2001:db8:5::10");
    if (!end) {
      EXPECT_EQ(expires(route), -1) << route;
      continue;
    }
    EXPECT_LE(expires(route), int(*end)) << route;
    EXPECT_GE(expires(route), int(*end) - 5) << route;
  }
}

TEST_F(KernelLinks, RootParentWalk) {
  // up0's peer lives in another namespace: up0 is a root here.
  const std::string other = "tgpeer-" + std::to_string(getpid());
  ASSERT_EQ(Sh("ip netns add " + other), 0);
  ASSERT_EQ(Sh("ip link add name up0 type veth peer name down0 netns " + other), 0);
  ASSERT_EQ(Sh("ip link add mv0 link up0 type macvlan"), 0);
  Pair("ring0", "ring1");
  ASSERT_EQ(Sh("ip link add mv1 link ring0 type macvlan"), 0);

  struct Case {
    const char* name;
    bool ok;
    const char* want;
  } cases[] = {
      {"mv0", true, "up0"},
      {"up0", true, "up0"},
      // The two ends of a pair name each other as parent.
      {"ring0", false, "interface \"ring0\": parent chain loops back to \"ring0\""},
      {"mv1", false, "interface \"mv1\": parent chain loops back to \"ring0\""},
      {"nope0", false, "interface \"nope0\" not found: No such device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = GetRootParentInterface(*recorder, c.name);
    ASSERT_EQ(root.has_value(), c.ok) << (root ? *root : root.error().Message());
    EXPECT_EQ(c.ok ? *root : root.error().Message(), c.want);
  }
  Sh("ip netns del " + other);
}

TEST_F(KernelLinks, ExistingCustomerLinkIsUsedAsItIs) {
  Pair("custs.100.200", "custs.100.300");
  auto index = EnsureCustomerVlan(*recorder, "eth9", 100, 200, mtu);  // the parent is never looked at
  ASSERT_TRUE(index) << index.error().Message();
  EXPECT_EQ(*index, IfIndex("custs.100.200"));
  EXPECT_EQ(Count(recorder->requests, &Request::IsCreate), 0);
  EXPECT_EQ(recorder->requests.size(), 1u);

  // Found down: brought up before it is handed out.
  ASSERT_EQ(Sh("ip link set custs.100.200 down"), 0);
  recorder->requests.clear();
  index = EnsureCustomerVlan(*recorder, "eth9", 100, 200, mtu);
  ASSERT_TRUE(index) << index.error().Message();
  EXPECT_EQ(Count(recorder->requests, &Request::IsUp), 1);
  EXPECT_NE(Field(ShOut("ip -j link show dev custs.100.200"), "flags").find("\"UP\""), std::string::npos);
}

TEST_F(KernelLinks, RoutesAreInstalledAndMoved) {
  Pair("custs.100.200", "custs.100.300");
  // The kernel wants a preferred source to be one of its own addresses.
  ASSERT_EQ(Sh("ip addr add 192.0.2.1/32 dev lo && ip addr add 2001:db8::1/128 dev lo nodad"), 0);
  const std::optional<IPAddr> none;
  auto ip = [](const char* text) { return *IPAddr::Parse(text); };

  struct Case {
    const char* what;
    IPAddr address;
    int prefixLen;
    std::optional<IPAddr> gateway, source;
    const char* show;  // ip route selector
    const char* dst;
    const char* gatewayText;
    const char* prefsrc;
  } cases[] = {
      {"IPv4 host route", ip("192.0.2.10"), 32, none, ip("192.0.2.1"), "192.0.2.10", "192.0.2.10", "", "192.0.2.1"},
      {"IPv4-mapped host route", ip("::ffff:192.0.2.11"), 0, none, none, "192.0.2.11", "192.0.2.11", "", ""},
      {"IPv4 prefix via an on-link gateway", ip("198.51.100.0"), 24, ip("192.0.2.254"), ip("192.0.2.1"),
       "198.51.100.0/24", "198.51.100.0/24", "192.0.2.254", "192.0.2.1"},
      {"IPv6 host route", ip("2001:db8:5::10"), 0, none, ip("2001:db8::1"), "2001:db8:5::10", "2001:db8:5::10", "",
       "2001:db8::1"},
      {"delegated prefix via a link-local gateway", ip("2001:db8:1200::"), 40, ip("fe80::1"), none,
       "2001:db8:1200::/40", "2001:db8:1200::/40", "fe80::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto added = AddRoute(*recorder, {.Prefix = c.address, .PrefixLen = c.prefixLen, .Gateway = c.gateway,
                                      .PreferredSource = c.source, .Outer = 100, .Inner = 200, .Parent = "eth9",
                                      .MTU = mtu});
    ASSERT_TRUE(added) << added.error().Message();
    // -d: ip leaves out the protocol, scope and type it would pick itself.
    std::string route = ShOut(std::string("ip -d -j ") + (c.address.Is6() && !c.address.Is4In6() ? "-6" : "-4") +
                              " route show table main " + c.show);
    EXPECT_EQ(Field(route, "dst"), c.dst) << route;
    EXPECT_EQ(Field(route, "dev"), "custs.100.200") << route;
    EXPECT_EQ(Field(route, "gateway"), c.gatewayText) << route;
    EXPECT_EQ(Field(route, "prefsrc"), c.prefsrc) << route;
    EXPECT_EQ(Field(route, "protocol"), "boot") << route;
    EXPECT_EQ(Field(route, "scope"), "global") << route;
    EXPECT_EQ(Field(route, "type"), "unicast") << route;
    const bool onlink = Field(route, "flags").find("onlink") != std::string::npos;
    EXPECT_EQ(onlink, c.gateway.has_value()) << route;
  }

  // The same destination through another customer link: replaced, not added.
  ASSERT_TRUE(AddRoute(*recorder, {.Prefix = ip("192.0.2.10"), .PrefixLen = 32, .PreferredSource = ip("192.0.2.1"),
                                   .Outer = 100, .Inner = 300, .Parent = "eth9", .MTU = mtu}));
  std::string moved = ShOut("ip -j -4 route show table main 192.0.2.10");
  EXPECT_EQ(Field(moved, "dev"), "custs.100.300") << moved;
  EXPECT_EQ(moved.find("custs.100.200"), std::string::npos) << moved;

  // A refusal by the kernel: the preferred source is no address of ours.
  auto refused = AddRoute(*recorder, {.Prefix = ip("192.0.2.12"), .PrefixLen = 32,
                                      .PreferredSource = ip("203.0.113.1"), .Outer = 100, .Inner = 200,
                                      .Parent = "eth9", .MTU = mtu});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), std::string("failed to add route to 192.0.2.12/32 via custs.100.200: ") +
                                           std::strerror(EINVAL));
}

// A dump arrives in several datagrams, flagged NLM_F_MULTI and closed by
// NLMSG_DONE; whatever the kernel adds after it must not be taken for the
// answer to the next request.
TEST_F(KernelLinks, MultiPartAnswerIsReadWholeAndTheStreamStaysInStep) {
  {
    std::string batch;
    for (int i = 0; i < 60; ++i)
      batch += "link add name m" + std::to_string(i) + "a type veth peer name m" + std::to_string(i) + "b\n";
    ASSERT_EQ(Sh("printf '" + batch + "' | ip -batch -"), 0);
  }
  Message dump(sizeof(nlmsghdr) + NLMSG_ALIGN(sizeof(ifinfomsg)), 0);
  auto* nlh = reinterpret_cast<nlmsghdr*>(dump.data());
  nlh->nlmsg_len = static_cast<uint32_t>(dump.size());
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP | NLM_F_ACK;
  nlh->nlmsg_seq = kernel->NextSeq();
  auto answer = kernel->Exchange(dump);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->size(), 121u);  // lo and 120 veth ends
  for (const auto& m : *answer) {
    auto link = ParseLinkMessage(m);
    ASSERT_TRUE(link) << link.error().Message();
  }
  for (const char* name : {"m59b", "lo", "m0a"}) {
    auto link = LinkByName(*recorder, name);
    ASSERT_TRUE(link && *link) << name;
    EXPECT_EQ((*link)->Index, IfIndex(name));
  }
}

TEST_F(KernelLinks, CreateAnsweredExistsReturnsTheLinkBroughtUp) {
  Pair("custs.7", "peer7");
  ASSERT_EQ(Sh("ip link set custs.7 down"), 0);
  // Hide the link from the first lookup: it appears between the lookup and
  // the create, as when another process makes it.
  bool hidden = false;
  auto racing = std::make_shared<Recorder>(kernel, [&](const Request& r) -> std::optional<Result<std::vector<Message>>> {
    if (r.type == RTM_GETLINK && r.name == "custs.7" && !hidden) {
      hidden = true;
      return Fail(Error::FromErrno(ENODEV));
    }
    return std::nullopt;
  });
  auto link = EnsureVlan(*racing, IfIndex("peer7"), "custs.7", 7, 0);
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_EQ(link->Index, IfIndex("custs.7"));
  EXPECT_TRUE(link->Up);
  EXPECT_EQ(Count(racing->requests, &Request::IsCreate), 1);
  EXPECT_EQ(Count(racing->requests, &Request::IsUp), 1);
  EXPECT_NE(Field(ShOut("ip -j link show dev custs.7"), "flags").find("\"UP\""), std::string::npos);
}

TEST_F(KernelLinks, MissingParentSendsNothing) {
  auto r = AddRoute(*recorder, {.Prefix = *IPAddr::Parse("192.0.2.10"), .PrefixLen = 32, .Outer = 100, .Inner = 200,
                                .Parent = "eth9", .MTU = mtu});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "interface \"eth9\" not found: No such device");
  EXPECT_EQ(Count(recorder->requests, &Request::IsCreate), 0);
  EXPECT_EQ(Count(recorder->requests, &Request::IsRoute), 0);
}

TEST_F(KernelLinks, CreateFailsWithoutVlanSupport) {
  if (KernelHasVlans()) GTEST_SKIP() << "this kernel has 802.1Q links; customer_links_vlan_test covers them";
  Pair("down0", "down1");
  auto index = EnsureCustomerVlan(*recorder, "down0", 100, 200, mtu);
  ASSERT_FALSE(index);
  const std::string want = "failed to create outer VLAN custs.100: failed to create VLAN interface custs.100: ";
  EXPECT_EQ(index.error().Message().substr(0, want.size()), want) << index.error().Message();
  EXPECT_NE(index.error().Errno(), 0);
  EXPECT_EQ(IfIndex("custs.100"), 0);
}

}  // namespace
}  // namespace tallowgate::netlink
