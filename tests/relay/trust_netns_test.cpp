// The ingress check against the real kernel: a customer forging the
// server's address through its own link, which the reverse-path filter in
// loose mode lets through (and which IPv6 has no filter for at all), is
// refused; the server on the upstream side is not.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "relay/kernel.h"
#include "relay/relay.h"
#include "relay/udp.h"
#include "support/netns.h"

namespace tallowgate::relay {
namespace {

using testing::Netns;
using testing::Sh;

// From namespace ns: one UDP datagram from the server's address and port
// to the relay's giaddr (192.0.2.10:67 to 10.1.0.1:67, or
// [2001:db8:ffff::10]:547 to [2001:db8:100::1]:547).
int SendAsServer(const std::string& ns, bool ipv6) {
  const std::string family = ipv6 ? "AF_INET6" : "AF_INET";
  const std::string from = ipv6 ? "(\"2001:db8:ffff::10\", 547)" : "(\"192.0.2.10\", 67)";
  const std::string to = ipv6 ? "(\"2001:db8:100::1\", 547)" : "(\"10.1.0.1\", 67)";
  return Sh("ip netns exec " + ns + " python3 -c 'import socket; s = socket.socket(socket." + family +
            ", socket.SOCK_DGRAM); s.bind(" + from + "); s.sendto(b\"reply\", " + to + ")'");
}

TEST(TrustNetns, AForgedReplyThroughACustomerLinkIsRefusedTheUpstreamOneAccepted) {
  TALLOWGATE_REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.Ok());
  const std::string server = ns.Name() + "-srv", customer = ns.Name() + "-cust";
  ASSERT_EQ(Sh("ip netns add " + server + " && ip netns add " + customer), 0);
  // Relay: up0 to the server, down0 to the customer, custs.100 on down0
  // (a macvlan stands in for the 802.1Q link: both name down0 as parent).
  const int setup = Sh(
      "set -e; ip link set lo up;"
      "ip link add up0 type veth peer name srv0 netns " + server + ";"
      "ip link add down0 type veth peer name cust0 netns " + customer + ";"
      "ip link add link down0 name custs.100 type macvlan mode bridge;"
      "ip addr add 192.0.2.1/24 dev up0; ip addr add 10.1.0.1/24 dev custs.100;"
      "ip addr add 2001:db8:ffff::1/64 dev up0 nodad; ip addr add 2001:db8:100::1/64 dev custs.100 nodad;"
      "for l in up0 down0 custs.100; do ip link set $l up; done;"
      "sysctl -qw net.ipv4.conf.all.rp_filter=2 net.ipv4.conf.custs/100.rp_filter=2;"
      "ip -n " + server + " link set lo up; ip -n " + server + " link set srv0 up;"
      "ip -n " + server + " addr add 192.0.2.10/24 dev srv0;"
      "ip -n " + server + " route add 10.1.0.0/24 via 192.0.2.1;"
      "ip -n " + server + " addr add 2001:db8:ffff::10/64 dev srv0 nodad;"
      "ip -n " + server + " route add 2001:db8:100::/64 via 2001:db8:ffff::1;"
      // The customer takes the server's address for itself.
      "ip -n " + customer + " link set lo up; ip -n " + customer + " link set cust0 up;"
      "ip -n " + customer + " addr add 192.0.2.10/32 dev cust0;"
      "ip -n " + customer + " route add 10.1.0.0/24 dev cust0;"
      "ip -n " + customer + " addr add 2001:db8:ffff::10/128 dev cust0 nodad;"
      "ip -n " + customer + " route add 2001:db8:100::/64 dev cust0");
  ASSERT_EQ(setup, 0);

  auto kernel = NetlinkKernel::Open();  // a client in this namespace
  ASSERT_TRUE(kernel) << kernel.error().Message();
  config::Config cfg;
  cfg.DownstreamInterfaces = {"down0"};
  cfg.ServerIPs = {IPAddr::V4(192, 0, 2, 10)};
  cfg.ServerIPv6s = {*IPAddr::Parse("2001:db8:ffff::10")};
  config::GiaddrTable none;
  metrics::Counters counters(cfg.DownstreamInterfaces, cfg.ServerIPs, cfg.ServerIPv6s);

  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "DHCPv6" : "DHCPv4");
    auto socket = ipv6 ? UdpSocket::Bind(UdpSocket::Family::kIPv6Only, 547) : UdpSocket::Bind(UdpSocket::Family::kIPv4, 67);
    ASSERT_TRUE(socket) << socket.error().Message();
    // The check uses only the kernel; the socket stands in for every port.
    Relay r(cfg, none, none,
            {.ServerV4 = {**socket, **socket}, .ServerV6 = {**socket, **socket}, .Kernel = **kernel,
             .Counters = counters});
    const auto receive = [&]() {
      std::stop_source timeout;
      std::jthread watchdog([&](std::stop_token done) {
        for (int i = 0; i < 100 && !done.stop_requested(); ++i) usleep(100000);
        timeout.request_stop();
      });
      std::vector<uint8_t> buffer(64);
      UdpAddr from;
      bool stopped = false;
      auto n = (*socket)->ReceiveFrom(buffer, &from, timeout.get_token(), &stopped);
      EXPECT_TRUE(n && !stopped);
      return from;
    };

    ASSERT_EQ(SendAsServer(customer, ipv6), 0);
    const UdpAddr forged = receive();
    EXPECT_EQ(forged.IP.String(), ipv6 ? "2001:db8:ffff::10" : "192.0.2.10");  // the kernel let it through
    EXPECT_EQ(r.CheckReplySource(forged, ipv6), ReplyRefusal::kCustomerSide);

    ASSERT_EQ(SendAsServer(server, ipv6), 0);
    const UdpAddr genuine = receive();
    EXPECT_EQ(r.CheckReplySource(genuine, ipv6), ReplyRefusal::kAccepted);
    (*socket)->Close();
  }

  Sh("ip netns del " + server + "; ip netns del " + customer);
}

}  // namespace
}  // namespace tallowgate::relay
