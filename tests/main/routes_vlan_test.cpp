// A reboot as the kernel sees it, with real stacked 802.1Q customer links:
// the relay installs routes through custs.O.I links it makes on the
// DHCPACK path, is killed, and its routes and its customer links are
// deleted behind its back. Started again, it makes the links afresh and
// restores every unexpired route through them before it listens.
//
// Needs a kernel with 802.1Q VLAN links: scripts/test.sh runs this inside a
// qemu guest (scripts/vm-run.sh); elsewhere it skips.
//
//   test's namespace (relay):  d1 <-> c1 (tallowgate captures d1 and makes
//                              custs.O on it, custs.O.I on custs.O)
//                              up1 10.97.0.2 <-> up0 10.97.0.1 in the server's namespace
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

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

class VlanRestore : public testing::RelayInNamespaces {
 protected:
  // The guest is several times slower than the host.
  VlanRestore() : RelayInNamespaces(60s) {}

  void SetUp() override {
    TALLOWGATE_REQUIRE_NETNS();
    ASSERT_NO_FATAL_FAILURE(MakeNamespaces());
    ASSERT_EQ(Sh("set -e; ip link add d1 type veth peer name c1; "
                 "sysctl -qw net.ipv6.conf.d1.disable_ipv6=1 net.ipv6.conf.c1.disable_ipv6=1; "
                 "ip link set d1 up; ip link set c1 up; "
                 "ip link add up1 type veth peer name up0 netns " + srv_ + "; "
                 "ip addr add 10.97.0.2/24 dev up1; ip link set up1 up; ip addr add 10.100.0.1/32 dev lo; "
                 "ip link set lo up; "
                 "ip -n " + srv_ + " addr add 10.97.0.1/24 dev up0; ip -n " + srv_ + " link set up0 up"),
              0);
    // Probed with ip, not with the relay: a broken create must fail this
    // test, not skip it.
    if (Sh("ip link add link d1 name probe.4000 type vlan id 4000 2>/dev/null") != 0) {
      // The qemu guest of scripts/vm-run.sh has them: never skip there.
      if (std::getenv("TALLOWGATE_VM")) FAIL() << "the guest kernel cannot make 802.1Q VLAN links";
      GTEST_SKIP() << "this kernel has no 802.1Q VLAN links (scripts/test.sh runs this in qemu)";
    }
    ASSERT_EQ(Sh("ip link del probe.4000"), 0);
    ASSERT_TRUE(server_.Bind(srv_, "10.97.0.1", 67));
    config_ = dir_ + "/relay.yaml";
    // Grace 5 s: the 1-second lease below must not end while the relay
    // still runs, however slow the guest is between its ACK and the kill.
    std::ofstream(config_) << "server_ip: 10.97.0.1\nmac: 02:00:5e:00:00:01\n"
                              "giaddr_map: {10.100.0.1: [custs.100, custs.101]}\nsite_id: site\n"
                              "downstream_interfaces: [d1]\n"
                              "debug: {level: debug, format: json, timestamps: false}\n"
                              "routes: {protocol: 200, expire: true, grace: 5, state_file: " +
                                  State() + "}\n";
  }
  std::string State() const { return dir_ + "/routes"; }
  // The relay's route to address (protocol 200), as ip prints it; empty
  // when there is none.
  static std::string Route(const std::string& address) {
    return ShOut("ip -4 route show exact " + address + "/32 proto 200");
  }
};

// True when name is an 802.1Q VLAN link with that id on parent, up, as
// `ip -d link` prints it ("custs.100.200@custs.100: <...,UP,...>" and
// "vlan protocol 802.1Q id 200 ").
::testing::AssertionResult IsVlan(const std::string& name, const std::string& parent, int id) {
  const std::string shown = ShOut("ip -d link show dev " + name + " 2>&1");
  const std::regex head("^[0-9]+: " + std::regex_replace(name, std::regex(R"(\.)"), R"(\.)") + "@" +
                        std::regex_replace(parent, std::regex(R"(\.)"), R"(\.)") + ": <[^>]*\\bUP\\b");
  const std::regex kind("\\bvlan protocol 802\\.1Q id " + std::to_string(id) + " ");
  if (std::regex_search(shown, head) && std::regex_search(shown, kind)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << name << " is not 802.1Q VLAN " << id << " on " << parent
                                       << ", up:\n" << shown;
}

// Two unexpired routes through custs.100.200 and custs.100.201 (one outer
// link under both), an expired one through custs.101.201. After the kill,
// the routes of the relay's protocol and every customer link are deleted;
// the restart makes custs.100, custs.100.200 and custs.100.201 again and
// puts both routes back through them before it listens, and neither the
// expired route nor its links come back.
TEST_F(VlanRestore, ARebootRestoresRoutesThroughFreshStackedVlanLinks) {
  Start();
  SendToRelay(testing::RelayedAck("10.200.0.5", 600, 100, 200));
  SendToRelay(testing::RelayedAck("10.200.0.7", 600, 100, 201));
  SendToRelay(testing::RelayedAck("10.200.0.6", 1, 101, 201));
  for (const char* a : {"10.200.0.5", "10.200.0.7", "10.200.0.6"})
    ASSERT_TRUE(Eventually([&] { return !Route(a).empty(); }, 30s)) << a << "\n" << Out();
  EXPECT_TRUE(IsVlan("custs.100.200", "custs.100", 200));
  EXPECT_TRUE(IsVlan("custs.101.201", "custs.101", 201));
  // On disk within about a second of the ACKs.
  ASSERT_TRUE(Eventually([&] { return ShOut("grep -c '^+' " + State()) == "3\n"; }, 30s)) << ShOut("cat " + State());
  Stop(SIGKILL);

  ASSERT_EQ(Sh("ip route flush proto 200 && ip link del custs.100 && ip link del custs.101"), 0);
  ASSERT_NE(Sh("ip link show dev custs.100.200 2>/dev/null"), 0) << "the inner link outlived its outer link";
  // 10.200.0.6's lease (1 s) and grace (5 s) end.
  std::this_thread::sleep_for(6s);

  Start();
  const std::string out = Out();
  const size_t restored =
      out.find(R"({"level":"info","restored":2,"expired":1,"swept":0,"failed":0,"message":"Restored routes"})");
  ASSERT_NE(restored, std::string::npos) << out;
  EXPECT_LT(restored, out.find("Listening for packets"));
  for (const char* link : {"custs.100.200", "custs.100.201"}) {
    const size_t created = out.find(std::string(R"({"level":"info","interface":")") + link +
                                    R"(","parent":"d1","message":"Creating a new VLAN interface"})");
    EXPECT_LT(created, restored) << link << " not made afresh before the restore ended\n" << out;
  }

  EXPECT_TRUE(IsVlan("custs.100", "d1", 100));
  EXPECT_TRUE(IsVlan("custs.100.200", "custs.100", 200));
  EXPECT_TRUE(IsVlan("custs.100.201", "custs.100", 201));
  // `ip route show ... proto 200` lists only routes of protocol 200.
  const struct {
    const char* address;
    std::regex shown;
  } routes[] = {{"10.200.0.5", std::regex(R"(^10\.200\.0\.5 dev custs\.100\.200 .*src 10\.100\.0\.1)")},
                {"10.200.0.7", std::regex(R"(^10\.200\.0\.7 dev custs\.100\.201 .*src 10\.100\.0\.1)")}};
  for (const auto& r : routes) EXPECT_TRUE(std::regex_search(Route(r.address), r.shown)) << Route(r.address);
  EXPECT_EQ(ShOut("ip -4 route show exact 10.200.0.6/32"), "");
  EXPECT_NE(Sh("ip link show dev custs.101 2>/dev/null"), 0) << "the expired route's link came back";
  // The state file keeps the restored routes and drops the expired one.
  const std::string list = std::string(TALLOWGATE_BINARY) + " routes -c " + config_;
  EXPECT_TRUE(Eventually([&] { return ShOut(list).find("10.200.0.6/32") == std::string::npos; }, 30s))
      << ShOut(list);
  EXPECT_NE(ShOut(list).find("10.200.0.5/32"), std::string::npos) << ShOut(list);
}

}  // namespace
}  // namespace tallowgate
