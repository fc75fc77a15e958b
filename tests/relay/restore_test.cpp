// The routes on disk: recorded as they are installed and removed, restored
// at start-up with the sweep, and a damaged file that still starts.
#include <filesystem>
#include <fstream>

#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"
#include "fixture.h"
#include "relay/route_state.h"
#include "relay/route_state_file.h"

namespace tallowgate::relay::testing {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

const UdpAddr kServerV4{IPAddr::V4(192, 0, 2, 10), 67, kUplinkIndex};
constexpr int64_t kWallStart = 1767225600;  // the fixture's wall clock

class RouteRecording : public RelayTest {
 protected:
  RouteRecording() : dir_(fs::temp_directory_path() / ("tg-routes-" + std::to_string(getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    routes = {.Protocol = 200, .Expire = true, .Grace = seconds(60)};
  }
  ~RouteRecording() override {
    r.reset();
    file_.reset();
    fs::remove_all(dir_);
  }
  std::string Path() const { return (dir_ / "routes").string(); }
  // Opens the state file and builds r on it; what the file held.
  LoadedRoutes Open() {
    r.reset();
    file_.reset();
    auto opened = RouteStateFile::Open(Path());
    EXPECT_TRUE(opened) << opened.error().Message();
    file_ = std::move(opened->first);
    state = file_.get();
    Rebuild();
    return opened->second;
  }
  // What a fresh reader finds on disk.
  LoadedRoutes OnDisk() const {
    std::ifstream in(Path());
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseRouteState(content);
  }

  fs::path dir_;
  std::unique_ptr<RouteStateFile> file_;
};

RouteRecord Record(const char* prefix, int len, const char* iface, packet::VlanTag tag,
                   std::optional<int64_t> endsAfter) {
  RouteRecord record{*IPAddr::Parse(prefix), len, std::nullopt, std::nullopt, iface, tag, {1400, 1500}, std::nullopt};
  if (endsAfter) record.Deadline = kWallStart + *endsAfter;
  return record;
}

TEST_F(RouteRecording, InstallsAndRemovalsReachTheDiskAboutASecondLater) {
  Open();
  const auto start = now;
  EXPECT_EQ(r->NextTimer(), std::nullopt);  // nothing pending: no timer
  ASSERT_TRUE(r->HandleServerReply(ServerReply(dhcpv4::MessageTypeAck, 0, "site1/eth1/custs.100.200"), kServerV4,
                                   false));
  EXPECT_EQ(r->NextTimer(), start + seconds(1));
  EXPECT_TRUE(OnDisk().Records.empty());

  now = start + seconds(1);
  r->RunTimers();
  RouteRecord want{IPAddr::V4(10, 1, 2, 3), 32, std::nullopt, IPAddr::V4(10, 1, 0, 1), "eth1", {100, 200},
                   {1400, 1500}, kWallStart + 3600 + 60};
  EXPECT_EQ(OnDisk().Records, std::vector<RouteRecord>{want});
  EXPECT_EQ(r->NextTimer(), start + seconds(3660));

  dhcpv4::Message release;
  release.Op = 1;
  release.HType = 1;
  release.CHAddr = kClientMAC;
  release.CIAddr = IPAddr::V4(10, 1, 2, 3);
  release.Options[dhcpv4::OptionMessageType] = {dhcpv4::MessageTypeRelease};
  auto pkt = ClientPacket({100, 200}, false, 67, dhcpv4::EncodeMessage(release));
  ASSERT_TRUE(r->HandleClientPacket(*pkt, 1));
  EXPECT_EQ(r->NextTimer(), now + seconds(1));
  now += seconds(1);
  r->RunTimers();
  EXPECT_TRUE(OnDisk().Records.empty());
  EXPECT_EQ(r->NextTimer(), std::nullopt);
}

// A file that cannot be written: logged and counted, tried again, and the
// relay goes on.
TEST_F(RouteRecording, AWriteFailureIsCountedAndRelayingGoesOn) {
  Open();
  fs::remove_all(dir_);
  ASSERT_TRUE(r->HandleServerReply(ServerReply(dhcpv4::MessageTypeAck, 0, "site1/eth1/custs.100.200"), kServerV4,
                                   false));
  EXPECT_EQ(eth1.frames.size(), 1u);
  now += seconds(1);
  r->RunTimers();
  EXPECT_EQ(counters->RouteStateWriteFailures().Value(), 1u);
  EXPECT_EQ(logs.Count("Failed to write route state"), 1u);
  EXPECT_EQ(r->NextTimer(), now + seconds(1));

  fs::create_directories(dir_);
  now += seconds(1);
  r->RunTimers();
  EXPECT_EQ(OnDisk().Records.size(), 1u);
  EXPECT_EQ(counters->RouteStateWriteFailures().Value(), 1u);
}

// With the relay's writer thread the loop keeps no timer for the writes;
// the loop's way out stops the writer, which writes what waits, and a
// failure there is counted and logged as the loop's own.
TEST_F(RouteRecording, TheWriterThreadTakesTheWritesOffTheLoop) {
  Open();
  const auto start = now;
  fs::remove_all(dir_);
  ASSERT_TRUE(r->StartRouteStateWriter());
  ASSERT_TRUE(r->HandleServerReply(ServerReply(dhcpv4::MessageTypeAck, 0, "site1/eth1/custs.100.200"), kServerV4,
                                   false));
  EXPECT_EQ(eth1.frames.size(), 1u);
  EXPECT_EQ(r->NextTimer(), start + seconds(3660));  // the route's deadline alone
  r->FlushRouteState();
  EXPECT_EQ(counters->RouteStateWriteFailures().Value(), 1u);
  EXPECT_EQ(logs.Count("Failed to write route state"), 1u);
  EXPECT_EQ(r->NextTimer(), now + seconds(1));  // the loop's timer tries again

  // A writer started again takes the pending write over.
  fs::create_directories(dir_);
  ASSERT_TRUE(r->StartRouteStateWriter());
  EXPECT_EQ(r->NextTimer(), start + seconds(3660));
  r->FlushRouteState();
  EXPECT_EQ(OnDisk().Records.size(), 1u);
  EXPECT_EQ(counters->RouteStateWriteFailures().Value(), 1u);
}

// After a restart (routes still in the kernel) or a reboot (gone): what is
// recorded and unexpired is installed again, with the time it has left;
// the expired and the unrecorded routes of the relay's protocol go; an
// administrator's route of another protocol stays; a route that cannot
// be installed stays recorded for the next start.
TEST_F(RouteRecording, RestoreInstallsTheUnexpiredAndSweepsTheRest) {
  {
    auto opened = RouteStateFile::Open(Path());
    ASSERT_TRUE(opened);
    auto& file = *opened->first;
    file.Put(Record("10.1.2.3", 32, "eth1", {100, 200}, 600));
    RouteRecord prefix = Record("2001:db8:1200::", 40, "eth1", {100, 200}, 7200);
    prefix.Gateway = *IPAddr::Parse("fe80::1");
    file.Put(prefix);
    file.Put(Record("10.1.2.9", 32, "eth1", {100, 300}, -5));
    file.Put(Record("10.1.2.7", 32, "eth7", {100, 200}, std::nullopt));
    file.Put(Record("10.1.2.8", 32, "eth1", {100, 0}, std::nullopt));
    ASSERT_TRUE(file.Flush());
  }
  kernel.routes["10.1.2.9/32"] = {200, 77};    // expired, still there after a restart
  kernel.routes["192.0.2.99/32"] = {200, 50};  // the relay's protocol, recorded nowhere
  kernel.routes["192.0.2.98/32"] = {4, 50};    // the administrator's
  const LoadedRoutes loaded = Open();
  ASSERT_EQ(loaded.Records.size(), 5u);

  const RestoreCounts counts = r->RestoreRoutes(loaded);
  EXPECT_EQ(counts.Restored, 3);
  EXPECT_EQ(counts.Expired, 1);
  EXPECT_EQ(counts.Swept, 1);
  EXPECT_EQ(counts.Failed, 1);
  EXPECT_EQ(logs.Count(
                R"({"level":"info","restored":3,"expired":1,"swept":1,"failed":1,"message":"Restored routes"})"),
            1u);
  EXPECT_EQ(logs.Count("Failed to restore route"), 1u);

  EXPECT_THAT(journal, ::testing::IsSupersetOf(
                           {"route 10.1.2.3/32 gw=- src=- tag=100.200 parent=eth1 mtu=1400/1500 proto=200",
                            "route 2001:db8:1200::/40 gw=fe80::1 src=- tag=100.200 parent=eth1 mtu=1400/1500 "
                            "proto=200 expires=7200",
                            "route 10.1.2.8/32 gw=- src=- tag=100.0 parent=eth1 mtu=1400/1500 proto=200"}));
  EXPECT_FALSE(kernel.routes.contains("10.1.2.9/32"));
  EXPECT_FALSE(kernel.routes.contains("192.0.2.99/32"));
  EXPECT_TRUE(kernel.routes.contains("192.0.2.98/32"));

  // The expired record is dropped, the failed one kept.
  const LoadedRoutes after = OnDisk();
  EXPECT_EQ(after.Records.size(), 4u);
  EXPECT_EQ(std::ranges::count(after.Records, *IPAddr::Parse("10.1.2.9"), &RouteRecord::Prefix), 0);
  EXPECT_EQ(std::ranges::count(after.Records, *IPAddr::Parse("10.1.2.7"), &RouteRecord::Prefix), 1);

  EXPECT_EQ(r->NextTimer(), now + seconds(600));
  EXPECT_EQ(counters->RoutesRestored(metrics::Family::kIPv4).Value(), 2u);
  EXPECT_EQ(counters->RoutesRestored(metrics::Family::kIPv6).Value(), 1u);
  EXPECT_EQ(counters->RoutesRemoved(metrics::Family::kIPv4, metrics::RouteRemoval::kSwept).Value(), 1u);
  EXPECT_EQ(counters->RoutesRemoved(metrics::Family::kIPv4, metrics::RouteRemoval::kExpired).Value(), 1u);
  EXPECT_EQ(counters->RoutesHeld(metrics::Family::kIPv4).Value(), 2);
  EXPECT_EQ(counters->RoutesHeld(metrics::Family::kIPv6).Value(), 1);
}

// The restore makes and checks customer links as the DHCPACK path does:
// with outer_vlan_protocol set, an existing custs.O of the other protocol
// takes no route and its record waits for the next start; one of the
// configured protocol takes it.
TEST_F(RouteRecording, RestoreRefusesAnOuterLinkOfAnotherVlanProtocol) {
  {
    auto opened = RouteStateFile::Open(Path());
    ASSERT_TRUE(opened);
    opened->first->Put(Record("10.1.2.3", 32, "eth1", {100, 200}, 600));
    opened->first->Put(Record("10.1.2.4", 32, "eth1", {101, 0}, 600));
    ASSERT_TRUE(opened->first->Flush());
  }
  cfg.OuterVlanProtocol = 0x88A8;
  kernel.parents = {{"custs.100", "eth1"}, {"custs.101", "eth1"}};
  kernel.protocols = {{"custs.100", 0x8100}, {"custs.101", 0x88A8}};
  const LoadedRoutes loaded = Open();  // builds r
  const RestoreCounts counts = r->RestoreRoutes(loaded);
  EXPECT_EQ(counts.Restored, 1);
  EXPECT_EQ(counts.Failed, 1);
  EXPECT_EQ(logs.Count(R"({"level":"error","link":"custs.100","protocol":"802.1Q","outer_vlan_protocol":"802.1ad",)"
                       R"("message":"Customer link speaks another VLAN protocol, nothing routed through it"})"),
            1u);
  EXPECT_FALSE(kernel.routes.contains("10.1.2.3/32"));
  EXPECT_TRUE(kernel.routes.contains("10.1.2.4/32"));
  EXPECT_EQ(OnDisk().Records.size(), 2u);
}

TEST_F(RouteRecording, ADamagedFileIsReportedAndRewrittenClean) {
  {
    std::ofstream out(Path());
    out << kRouteStateHeader << "\n"
        << FormatRoutePut(Record("10.1.2.3", 32, "eth1", {100, 200}, 600)) << "+ this line does not read\n"
        << FormatRoutePut(Record("10.1.2.4", 32, "eth1", {100, 200}, 600)).substr(0, 20);
  }
  const LoadedRoutes loaded = Open();
  ASSERT_EQ(loaded.Skipped, 2u);
  const RestoreCounts counts = r->RestoreRoutes(loaded);
  EXPECT_EQ(counts.Restored, 1);
  EXPECT_EQ(logs.Count(R"({"level":"warn","skipped":2,"message":"Skipped damaged route records"})"), 1u);
  const LoadedRoutes after = OnDisk();
  EXPECT_EQ(after.Skipped, 0u);
  EXPECT_EQ(after.Records.size(), 1u);
}

}  // namespace
}  // namespace tallowgate::relay::testing
