// DumpRoutes against the real kernel: the relay's protocol, told apart
// from an administrator's routes, other tables and other types.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <memory>

#include "netlink/client.h"
#include "netlink/route_dump.h"
#include "support/netns.h"

namespace tallowgate::netlink {
namespace {

using tallowgate::testing::Netns;
using tallowgate::testing::Sh;

TEST(RouteDumpNetns, ListsTheRoutesOfOneProtocol) {
  TALLOWGATE_REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.Ok());
  // The veth pair gives two links that are both up. The /64 on tgd0 makes the IPv6 gateway
  // 2001:db8:ff::5 reachable there, and nodad lets that address be used at once.
  ASSERT_EQ(Sh("ip link add name tgd0 type veth peer name tgd1 && ip link set tgd0 up && ip link set tgd1 up && "
               "ip addr add 198.51.100.1/24 dev tgd0 && ip -6 addr add 2001:db8:ff::1/64 dev tgd0 nodad"),
            0);
  const int index = static_cast<int>(if_nametoindex("tgd0"));
  const int other = static_cast<int>(if_nametoindex("tgd1"));
  ASSERT_EQ(Sh("ip route add 192.0.2.10/32 dev tgd0 proto 200 && "
               "ip route add 192.0.2.11/32 dev tgd1 proto 200 && "
               "ip route add 192.0.2.12/32 dev tgd0 proto static && "
               "ip route add 192.0.2.13/32 dev tgd0 proto 201 && "
               "ip route add 192.0.2.14/32 dev tgd0 proto 200 table 100 && "
               "ip route add 192.0.2.15/32 dev tgd0 proto 200 table 1000 && "
               "ip route add blackhole 192.0.2.16/32 proto 200 && "
               "ip -6 route add 2001:db8:100::/56 via 2001:db8:ff::5 dev tgd0 proto 200 && "
               "ip -6 route add 2001:db8::10/128 dev tgd0 proto 200 expires 600 && "
               "ip -6 route add 2001:db8::11/128 dev tgd0 proto boot"),
            0);

  auto opened = SocketClient::Open();
  ASSERT_TRUE(opened) << opened.error().Message();
  auto routes = DumpRoutes(**opened, 200);
  ASSERT_TRUE(routes) << routes.error().Message();
  // The /128's expiry is not among the compared fields.
  std::vector<KernelRoute> want = {
      {*IPAddr::Parse("192.0.2.10"), 32, index, 200, std::nullopt},
      {*IPAddr::Parse("192.0.2.11"), 32, other, 200, std::nullopt},
      {*IPAddr::Parse("2001:db8::10"), 128, index, 200, std::nullopt},
      {*IPAddr::Parse("2001:db8:100::"), 56, index, 200, *IPAddr::Parse("2001:db8:ff::5")},
  };
  // The dump's order is not asserted, so both lists are sorted by family first and then by prefix
  // text.
  const auto byText = [](const KernelRoute& a, const KernelRoute& b) {
    return std::pair(a.Prefix.Is6(), a.Prefix.String()) < std::pair(b.Prefix.Is6(), b.Prefix.String());
  };
  std::sort(routes->begin(), routes->end(), byText);
  std::sort(want.begin(), want.end(), byText);
  EXPECT_EQ(*routes, want);

  // Of the boot protocol: the one IPv6 route.
  auto boot = DumpRoutes(**opened, 3);
  ASSERT_TRUE(boot);
  // Protocol 3 is RTPROT_BOOT; only the IPv6 route added with proto boot has it.
  ASSERT_EQ(boot->size(), 1u);
  EXPECT_EQ(boot->at(0).Prefix.String(), "2001:db8::11");
}

}  // namespace
}  // namespace tallowgate::netlink
