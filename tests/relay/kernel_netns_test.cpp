// The kernel port against the real kernel: a customer link that an operator
// deletes and re-creates, renames, or sets down, behind the relay's back is
// followed by the next route.
#include "relay/kernel.h"

#include <net/if.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "netlink/fake_client.h"
#include "support/netns.h"

namespace tallowgate::relay {
namespace {

using tallowgate::testing::Netns;
using tallowgate::testing::Sh;
using tallowgate::testing::ShOut;

TEST(NetlinkKernel, RoutesFollowCustomerLinksChangedBehindItsBack) {
  TALLOWGATE_REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.Ok());
  // Stand-ins for custs.100 (the host kernel may lack 802.1Q): veth links.
  ASSERT_EQ(Sh("ip link add eth1 type veth peer name trunk1 && ip link add custs.100 type veth peer name peer1 && "
               "ip link set custs.100 up && ip addr add 10.100.0.1/32 dev lo"),
            0);
  auto kernel = NetlinkKernel::Open();
  ASSERT_TRUE(kernel) << kernel.error().Message();

  struct Step {
    const char* change;  // by the operator, before the DHCPACK
    const char* address;
  } steps[] = {
      {"true", "192.0.2.10"},
      {"ip link del custs.100 && ip link add custs.100 type veth peer name peer2 && ip link set custs.100 up",
       "192.0.2.11"},
      {"ip link set custs.100 down && ip link set custs.100 name old100 && "
       "ip link add custs.100 type veth peer name peer3 && ip link set custs.100 up",
       "192.0.2.12"},
      // Known to the cache but down: brought up, not refused by the kernel.
      {"ip link set custs.100 down", "192.0.2.13"},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(Sh(step.change), 0) << step.change;
    auto added = (*kernel)->AddRoute({.Prefix = *IPAddr::Parse(step.address),
                                      .PrefixLen = 32,
                                      .PreferredSource = IPAddr::V4(10, 100, 0, 1),
                                      .Outer = 100,
                                      .Parent = "eth1"});
    ASSERT_TRUE(added) << step.change << ": " << added.error().Message();
    EXPECT_NE(ShOut(std::string("ip -4 route show ") + step.address + "/32 dev custs.100").find(step.address),
              std::string::npos)
        << step.change;
  }
}

// The walk under a server reply's ingress link, kept from reply to reply,
// follows links renamed or deleted between two replies.
TEST(NetlinkKernel, TheWalkUnderAReplysLinkFollowsChangesBetweenReplies) {
  TALLOWGATE_REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.Ok());
  ASSERT_EQ(Sh("ip link add up0 type veth peer name up1"), 0);
  auto kernel = NetlinkKernel::Open();
  ASSERT_TRUE(kernel) << kernel.error().Message();
  (*kernel)->LinkNotificationFd();  // driven as the loop drives it
  const int index = static_cast<int>(if_nametoindex("up0"));

  struct Step {
    const char* change;  // between two replies
    std::vector<std::string> stack;
  } steps[] = {
      {"true", {"up0", "up1"}},
      {"true", {"up0", "up1"}},
      {"ip link set up1 name eth1", {"up0", "eth1"}},
      {"ip link set up0 name wan0", {"wan0", "eth1"}},
      {"ip link del wan0", {}},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(Sh(step.change), 0) << step.change;
    (*kernel)->LinkNotificationsWaiting();
    auto stack = (*kernel)->LinkStackView(index);
    ASSERT_TRUE(stack) << step.change << ": " << stack.error().Message();
    EXPECT_EQ(std::vector<std::string>(stack->begin(), stack->end()), step.stack) << step.change;
  }
}

// The routes of a turn: those through links the cache knows as up leave in
// one datagram, a link that is down takes the full path in its place, and
// each route has its own outcome; of two routes to one destination the
// later stands.
TEST(NetlinkKernel, ATurnsRoutesEachKeepTheirOutcomeAndOrder) {
  TALLOWGATE_REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.Ok());
  // Stand-ins for the customer links (the host kernel may lack 802.1Q).
  ASSERT_EQ(Sh("ip link add eth1 type veth peer name trunk1 && ip link add custs.100 type veth peer name peer1 && "
               "ip link set custs.100 up && ip link add custs.101 type veth peer name peer2 && "
               "ip addr add 10.100.0.1/32 dev lo"),
            0);
  auto kernel = NetlinkKernel::Open();
  ASSERT_TRUE(kernel) << kernel.error().Message();
  const int up = static_cast<int>(if_nametoindex("custs.100")), down = static_cast<int>(if_nametoindex("custs.101"));
  auto route = [](const char* address, uint16_t outer, const char* source) {
    netlink::RouteRequest r{.Prefix = *IPAddr::Parse(address), .Outer = outer, .Parent = "eth1"};
    if (source != nullptr) r.PreferredSource = *IPAddr::Parse(source);
    return r;
  };
  const std::vector<netlink::RouteRequest> routes = {
      route("192.0.2.10", 100, "10.100.0.1"),
      route("192.0.2.11", 100, "198.51.100.9"),  // not an address of the host: refused
      route("192.0.2.12", 101, "10.100.0.1"),    // custs.101 is down: brought up first
      route("2001:db8::10", 100, nullptr),
      route("192.0.2.20", 100, "10.100.0.1"),
      route("192.0.2.20", 101, "10.100.0.1"),
  };
  std::vector<Result<int>> results = (*kernel)->AddRoutes(routes);
  ASSERT_EQ(results.size(), routes.size());
  const std::vector<int> links = {up, 0, down, up, up, down};
  for (size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(routes[i].Prefix.String());
    if (links[i] == 0) {
      ASSERT_FALSE(results[i]);
      EXPECT_TRUE(results[i].error().Message().starts_with("failed to add route to 192.0.2.11/32 via custs.100: "))
          << results[i].error().Message();
      continue;
    }
    ASSERT_TRUE(results[i]) << results[i].error().Message();
    EXPECT_EQ(*results[i], links[i]);
  }
  EXPECT_EQ(ShOut("ip -4 route show 192.0.2.11/32"), "");
  EXPECT_NE(ShOut("ip -4 route show 192.0.2.10/32 dev custs.100"), "");
  EXPECT_NE(ShOut("ip -4 route show 192.0.2.12/32 dev custs.101"), "");
  EXPECT_NE(ShOut("ip -6 route show 2001:db8::10/128 dev custs.100"), "");
  EXPECT_NE(ShOut("ip -4 route show 192.0.2.20/32 dev custs.101"), "");
  EXPECT_EQ(ShOut("ip -4 route show 192.0.2.20/32 dev custs.100"), "");
}

// The port asks for custs.O of the protocol it was opened with, and for
// custs.O.I as 802.1Q; 802.1Q, the kernel's default, is not named, so the
// requests are those of a relay that was never told of the protocol. Only
// the requests are looked at: a kernel without VLAN links refuses the
// first, one with them makes both.
TEST(NetlinkKernel, CreatesTheOuterLinkOfItsProtocol) {
  TALLOWGATE_REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.Ok());
  ASSERT_EQ(Sh("ip link add down0 up type veth peer name trunk0"), 0);
  for (const uint16_t protocol : {kEtherTypeDot1Q, kEtherTypeDot1AD}) {
    SCOPED_TRACE(protocol);
    auto socket = netlink::SocketClient::Open();
    ASSERT_TRUE(socket) << socket.error().Message();
    auto recorder =
        std::make_unique<netlink::testing::Recorder>(std::shared_ptr<netlink::Client>(std::move(*socket)));
    auto* requests = &recorder->requests;
    auto links = netlink::LinkCache::Open();
    ASSERT_TRUE(links) << links.error().Message();
    NetlinkKernel kernel(std::move(recorder), std::move(*links), protocol);
    (void)kernel.AddRoute(
        {.Prefix = *IPAddr::Parse("192.0.2.10"), .PrefixLen = 32, .Outer = 100, .Inner = 200, .Parent = "down0"});
    std::vector<std::pair<std::string, std::optional<uint16_t>>> creates;
    for (const auto& r : *requests)
      if (r.IsCreate()) creates.emplace_back(r.name, r.vlanProtocol);
    ASSERT_FALSE(creates.empty());
    EXPECT_EQ(creates.front(),
              (std::pair<std::string, std::optional<uint16_t>>{
                  "custs.100", protocol == kEtherTypeDot1Q ? std::nullopt : std::optional<uint16_t>(protocol)}));
    if (creates.size() > 1) {
      EXPECT_EQ(creates[1].second, std::nullopt);  // custs.100.200: 802.1Q
    }
    Sh("ip link del custs.100 2>/dev/null");
  }
}

}  // namespace
}  // namespace tallowgate::relay
