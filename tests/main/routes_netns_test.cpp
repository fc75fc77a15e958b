// Routes over time through the real program: a fake server grants short
// leases, the relay's routes end with them, a RELEASE from the customer
// that holds the route removes it, and a restart restores what the state
// file holds before the first frame is relayed.
//
//   test's namespace (relay):  d1 <-> c1 (tallowgate captures d1; the test
//                              writes client frames on c1); custs.100 and
//                              custs.101 are macvlan links on d1, standing in
//                              for the 802.1Q links this kernel cannot make
//                              up1 10.97.0.2 <-> up0 10.97.0.1 in the server's namespace
#include <linux/if_packet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"
#include "main/server_replies.h"
#include "support/eventually.h"
#include "support/netns.h"
#include "support/relay_process.h"

namespace tallowgate {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testing::Eventually;
using testing::Sh;
using testing::ShOut;

const HardwareAddr& kClient = testing::kTestClient;

// The server's DHCPACK of yiaddr to customer VLAN outer on d1.
Bytes Ack(const char* yiaddr, uint32_t lease, uint16_t outer = 100) { return testing::RelayedAck(yiaddr, lease, outer); }

// A client's DHCPRELEASE of ciaddr, single-tagged on VLAN outer.
Bytes ReleaseFrame(const char* ciaddr, uint16_t outer) {
  dhcpv4::Message m;
  m.Op = 1, m.HType = 1, m.Xid = 0x5151;
  m.CHAddr = kClient;
  m.CIAddr = *IPAddr::Parse(ciaddr);
  m.Options[dhcpv4::OptionMessageType] = {dhcpv4::MessageTypeRelease};
  const Bytes dhcp = dhcpv4::EncodeMessage(m);
  Bytes f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  f.insert(f.end(), kClient.begin(), kClient.end());
  f.insert(f.end(), {0x81, 0x00, uint8_t(outer >> 8), uint8_t(outer), 0x08, 0x00});
  const size_t total = 20 + 8 + dhcp.size(), udp = 8 + dhcp.size();
  f.insert(f.end(), {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, 64, 17, 0, 0, 10, 200, 0, 7, 10, 100,
                     0, 1});
  f.insert(f.end(), {0, 68, 0, 67, uint8_t(udp >> 8), uint8_t(udp), 0, 0});
  f.insert(f.end(), dhcp.begin(), dhcp.end());
  return f;
}

class Routes : public testing::RelayInNamespaces {
 protected:
  Routes() : RelayInNamespaces(20s) {}

  void SetUp() override {
    TALLOWGATE_REQUIRE_NETNS();
    ASSERT_NO_FATAL_FAILURE(MakeNamespaces());
    ASSERT_EQ(Sh("set -e; ip link add d1 type veth peer name c1; "
                 "sysctl -qw net.ipv6.conf.d1.disable_ipv6=1 net.ipv6.conf.c1.disable_ipv6=1; "
                 "ip link set d1 up; ip link set c1 up; "
                 "for o in 100 101; do ip link add custs.$o link d1 type macvlan mode bridge; "
                 "ip link set custs.$o up; done; "
                 "ip link add up1 type veth peer name up0 netns " + srv_ + "; "
                 "ip addr add 10.97.0.2/24 dev up1; ip link set up1 up; ip addr add 10.100.0.1/32 dev lo; "
                 "ip link set lo up; "
                 "ip -n " + srv_ + " addr add 10.97.0.1/24 dev up0; ip -n " + srv_ + " link set up0 up"),
              0);
    ASSERT_TRUE(server_.Bind(srv_, "10.97.0.1", 67));
    config_ = dir_ + "/relay.yaml";
    std::ofstream(config_) << "server_ip: 10.97.0.1\nmac: 02:00:5e:00:00:01\n"
                              "giaddr_map: {10.100.0.1: [custs.100, custs.101]}\nsite_id: site\n"
                              "downstream_interfaces: [d1]\n"
                              "debug: {level: debug, format: json, timestamps: false}\n"
                              "routes: {protocol: 200, expire: true, grace: 2, state_file: " +
                                  State() + "}\n";
  }
  std::string State() const { return dir_ + "/routes"; }
  void FromClient(const Bytes& frame) {
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_ifindex = static_cast<int>(if_nametoindex("c1"));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(send(fd, frame.data(), frame.size(), 0), ssize_t(frame.size()));
    close(fd);
  }
  // The relay's route to address (protocol 200), as ip prints it; empty
  // when there is none.
  static std::string Route(const std::string& address) {
    return ShOut("ip -4 route show " + address + "/32 proto 200");
  }
  // Waits until the server's DHCPACKs have been handled (the relay's log).
  void AwaitInstalled(const std::string& yiaddr) {
    ASSERT_TRUE(Eventually([&] { return !Route(yiaddr).empty(); })) << Out();
  }
};

// Lease 2 s, grace 2 s: the route is there through the lease and the grace,
// and gone after; a renewal before the end carries it past the first end.
TEST_F(Routes, ARouteEndsWithItsLeaseAndARenewalExtendsIt) {
  Start();
  SendToRelay(Ack("10.200.0.5", 2));
  SendToRelay(Ack("10.200.0.6", 2));
  AwaitInstalled("10.200.0.5");
  AwaitInstalled("10.200.0.6");
  EXPECT_NE(Route("10.200.0.5").find("dev custs.100"), std::string::npos);
  std::this_thread::sleep_for(1s);
  SendToRelay(Ack("10.200.0.6", 8));  // renewed: ends 10 s from now
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(Route("10.200.0.5").empty()) << "removed before lease and grace ended";
  ASSERT_TRUE(Eventually([&] { return Route("10.200.0.5").empty(); }));
  EXPECT_FALSE(Route("10.200.0.6").empty()) << "the renewal did not extend it";
  const std::string out = Out();
  EXPECT_NE(out.find(R"({"level":"info","prefix":"10.200.0.5/32","link":"custs.100","message":"Route expired"})"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(R"("prefix":"10.200.0.6/32","link":"custs.100","message":"Route expired")"), std::string::npos);
}

// Customer 101 gives back customer 100's address: nothing happens. Then
// customer 100 does, and its route goes.
TEST_F(Routes, OnlyTheHoldingCustomersReleaseRemovesTheRoute) {
  Start();
  SendToRelay(Ack("10.200.0.7", 600));
  AwaitInstalled("10.200.0.7");
  FromClient(ReleaseFrame("10.200.0.7", 101));
  const auto refused = [&] { return Out().find("Released address has no route of this customer") != std::string::npos; };
  ASSERT_TRUE(Eventually(refused)) << Out();
  EXPECT_FALSE(Route("10.200.0.7").empty());
  FromClient(ReleaseFrame("10.200.0.7", 100));
  ASSERT_TRUE(Eventually([&] { return Route("10.200.0.7").empty(); })) << Out();
  EXPECT_NE(Out().find(R"({"level":"info","prefix":"10.200.0.7/32","link":"custs.100","message":"Route released"})"),
            std::string::npos);
}

// A reboot as the kernel sees it: the relay is killed, its routes deleted
// behind its back, a foreign route of its protocol and an administrator's
// route added. Started again, it restores the unexpired route before it
// listens, leaves the expired one out, sweeps the foreign one and leaves the
// administrator's alone.
TEST_F(Routes, ARestartRestoresTheRecordedRoutesBeforeListening) {
  Start();
  SendToRelay(Ack("10.200.0.5", 600));
  SendToRelay(Ack("10.200.0.6", 1, 101));
  AwaitInstalled("10.200.0.5");
  AwaitInstalled("10.200.0.6");
  // On disk within about a second of the ACKs.
  ASSERT_TRUE(Eventually([&] { return ShOut("grep -c '^+' " + State()) == "2\n"; })) << ShOut("cat " + State());
  Stop(SIGKILL);
  ASSERT_EQ(Sh("ip route flush proto 200 && ip route add 192.0.2.99/32 dev custs.101 proto 200 && "
               "ip route add 192.0.2.98/32 dev custs.101 proto static"),
            0);
  std::this_thread::sleep_for(3s);  // 10.200.0.6's lease and grace end

  Start();
  const std::string out = Out();
  const size_t restored =
      out.find(R"({"level":"info","restored":1,"expired":1,"swept":1,"failed":0,"message":"Restored routes"})");
  ASSERT_NE(restored, std::string::npos) << out;
  EXPECT_LT(restored, out.find("Listening for packets"));
  EXPECT_NE(Route("10.200.0.5").find("dev custs.100"), std::string::npos);
  EXPECT_TRUE(Route("10.200.0.6").empty());
  EXPECT_TRUE(Route("192.0.2.99").empty());
  EXPECT_NE(ShOut("ip -4 route show 192.0.2.98/32"), "");
}

TEST_F(Routes, ADamagedStateFileStillStarts) {
  std::ofstream(State()) << "tallowgate-route-state 1\n+ not a record\n\x01\x02garbage";
  Start();
  const std::string out = Out();
  EXPECT_NE(out.find(R"({"level":"warn","skipped":2,"message":"Skipped damaged route records"})"), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"level":"info","restored":0,"expired":0,"swept":0,"failed":0,"message":"Restored routes"})"),
            std::string::npos)
      << out;
  EXPECT_EQ(ShOut("cat " + State()), "tallowgate-route-state 1\n");
}

}  // namespace
}  // namespace tallowgate
