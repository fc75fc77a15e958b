// The kernel port against the real kernel: a customer link that an operator
// deletes and re-creates, renames, or sets down, behind the relay's back is
// followed by the next route.
#include "relay/kernel.h"

#include <net/if.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tallowgate::relay
