// "tallowgate routes" against the real kernel: a state file, and routes of
// the relay's protocol on the right link, on another link, and missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "netlink/client.h"
#include "relay/routes_command.h"
#include "support/netns.h"

namespace tallowgate::relay {
namespace {

namespace fs = std::filesystem;
using tallowgate::testing::Netns;
using tallowgate::testing::Sh;

// Passed as the current time, so each record's deadline of kNow + 600 lists as expires_in 600.
constexpr int64_t kNow = 1767225600;

// Every record names tgr0; the expected listing shows the link derived from the outer tag as
// custs.<outer>.
RouteRecord Host(const char* addr, uint16_t outer, uint16_t inner) {
  RouteRecord r;
  r.Prefix = *IPAddr::Parse(addr);
  r.PrefixLen = 32;
  r.Interface = "tgr0";
  r.Tag = {outer, inner};
  r.MTU = {1500, 1500};
  r.Deadline = kNow + 600;
  return r;
}

class RoutesCommandNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tallowgate-routes-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a minimal YAML config with the routes section given inline in flow style, and returns
  // its path.
  std::string Config(const std::string& routes) {
    const std::string path = (dir_ / "tallowgate.yaml").string();
    std::ofstream(path) << "server_ip: 192.0.2.1\nmac: 02:00:00:00:00:01\nroutes: " << routes << "\n";
    return path;
  }

  fs::path dir_;
};

TEST_F(RoutesCommandNetns, ListsTheStateFileAgainstTheKernel) {
  TALLOWGATE_REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.Ok());
  // Veth ends named as customer links stand in for VLAN links.
  ASSERT_EQ(Sh("ip link add name custs.100 type veth peer name custs.101 && ip link set custs.100 up && "
               "ip link set custs.101 up && "
               "ip route add 192.0.2.10/32 dev custs.100 proto 200 && "
               "ip route add 192.0.2.11/32 dev custs.100 proto 200 && "  // the record says custs.101
               "ip route add 192.0.2.12/32 dev custs.101 proto static"),  // an administrator's
            0);
  // Three complete puts followed by "torn" with no newline, which the reader counts as one damaged
  // record.
  const std::string state = (dir_ / "routes").string();
  {
    std::ofstream out(state);
    out << kRouteStateHeader << "\n"
        << FormatRoutePut(Host("192.0.2.10", 100, 0)) << FormatRoutePut(Host("192.0.2.11", 101, 0))
        << FormatRoutePut(Host("192.0.2.12", 101, 0)) << "torn";
  }
  const std::string config = Config("{protocol: 200, expire: true, state_file: " + state + "}");
  auto client = netlink::SocketClient::Open();
  ASSERT_TRUE(client) << client.error().Message();
  std::ostringstream out, err;
  // The second argument true selects the JSON array; the next test passes false and gets the
  // column table.
  Status st = ListRoutesCommand(config, true, **client, kNow, out, err);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out.str(),
            "[\n"
            "  {\"prefix\":\"192.0.2.10/32\",\"link\":\"custs.100\",\"interface\":\"tgr0\",\"vlan\":\"100\","
            "\"gateway\":null,\"expires_in\":600,\"in_kernel\":true},\n"
            "  {\"prefix\":\"192.0.2.11/32\",\"link\":\"custs.101\",\"interface\":\"tgr0\",\"vlan\":\"101\","
            "\"gateway\":null,\"expires_in\":600,\"in_kernel\":false},\n"
            "  {\"prefix\":\"192.0.2.12/32\",\"link\":\"custs.101\",\"interface\":\"tgr0\",\"vlan\":\"101\","
            "\"gateway\":null,\"expires_in\":600,\"in_kernel\":false}\n"
            "]\n");
  // The count of skipped lines goes to err, with "record" in the singular for one.
  EXPECT_EQ(err.str(), "1 damaged route record skipped in " + state + "\n");
  // The listing wrote nothing: the torn tail is still there.
  std::ifstream in(state);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_TRUE(content.str().ends_with("torn"));
}

TEST_F(RoutesCommandNetns, RefusalsAndAnEmptyState) {
  auto client = netlink::SocketClient::Open();
  ASSERT_TRUE(client) << client.error().Message();
  std::ostringstream out, err;
  // A state file that was never written lists as the header row alone, and the listing does not
  // create it.
  const std::string missing = (dir_ / "never-written").string();
  ASSERT_TRUE(ListRoutesCommand(Config("{protocol: 200, expire: true, state_file: " + missing + "}"), false, **client,
                                kNow, out, err));
  EXPECT_EQ(out.str(), "PREFIX  LINK  INTERFACE  VLAN  GATEWAY  EXPIRES  KERNEL\n");
  EXPECT_FALSE(fs::exists(missing));

  // Without routes.state_file the command refuses, naming the config path in its message.
  const std::string without = Config("{protocol: 200}");
  Status st = ListRoutesCommand(without, false, **client, kNow, out, err);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), without + " sets no routes.state_file: the relay records no routes");
  // A config that fails to load is reported with the loader's message as its prefix.
  st = ListRoutesCommand(Config("{protocol: 4}"), false, **client, kNow, out, err);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("failed to load config: parsing YAML: invalid routes.protocol"));
}

}  // namespace
}  // namespace tallowgate::relay
