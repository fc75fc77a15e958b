// The route requests of the reply paths, pinned as literal bytes: a relay
// configured without a routes section sends exactly these.
#include "netlink/route.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "netlink/client.h"

namespace tallowgate::netlink {
namespace {

// Keeps every request's bytes, acknowledges each.
class ByteRecorder : public Client {
 public:
  uint32_t NextSeq() override { return seq_++; }
  Result<std::vector<Message>> Exchange(std::span<const uint8_t> request) override {
    std::string hex;
    for (uint8_t b : request) hex += fmt::format("{:02x}", b);
    requests.push_back(hex);
    return std::vector<Message>{};
  }
  std::vector<std::string> requests;

 private:
  uint32_t seq_ = 77;
};

IPAddr Ip(const char* text) { return *IPAddr::Parse(text); }

TEST(RouteGolden, DefaultRequestsKeepTheirBytes) {
  struct Case {
    const char* what;
    RouteRequest request;
    const char* want;
  } cases[] = {
      {"DHCPACK: IPv4 host route with the giaddr as preferred source",
       {.Prefix = Ip("10.1.2.3"), .PrefixLen = 32, .PreferredSource = Ip("10.1.0.1"), .Outer = 100, .Inner = 200,
        .Parent = "eth1"},
       // nlmsghdr: 52 bytes, RTM_NEWROUTE, REQUEST|ACK|REPLACE|CREATE, seq 77;
       // rtmsg: AF_INET /32, main table, boot, universe, unicast, no flags;
       // RTA_DST 10.1.2.3, RTA_PREFSRC 10.1.0.1, RTA_OIF 12.
       "34000000" "1800" "0505" "4d000000" "00000000"
       "02200000" "fe030001" "00000000"
       "08000100" "0a010203" "08000700" "0a010001" "08000400" "0c000000"},
      {"DHCPv6 address: host route, prefix length 0",
       {.Prefix = Ip("2001:db8::10"), .PreferredSource = Ip("2001:db8:100::1"), .Outer = 100, .Parent = "eth1"},
       "4c000000" "1800" "0505" "4d000000" "00000000"
       "0a800000" "fe030001" "00000000"
       "14000100" "20010db8000000000000000000000010"
       "14000700" "20010db8010000000000000000000001"
       "08000400" "0c000000"},
      {"delegated prefix through the client's link-local address",
       {.Prefix = Ip("2001:db8:1200::"), .PrefixLen = 40, .Gateway = Ip("fe80::1"), .Outer = 100, .Inner = 200,
        .Parent = "eth1"},
       // rtmsg flags RTNH_F_ONLINK; RTA_GATEWAY after RTA_DST.
       "4c000000" "1800" "0505" "4d000000" "00000000"
       "0a280000" "fe030001" "04000000"
       "14000100" "20010db8120000000000000000000000"
       "14000500" "fe800000000000000000000000000001"
       "08000400" "0c000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ByteRecorder client;
    auto added = ReplaceCustomerRoute(client, c.request, 12);
    ASSERT_TRUE(added) << added.error().Message();
    EXPECT_EQ(*added, 12);
    ASSERT_EQ(client.requests.size(), 1u);
    EXPECT_EQ(client.requests[0], c.want);
    // Sent with the other routes of a turn, the same bytes.
    ByteRecorder together;
    const KnownLinkRoute known[] = {{&c.request, 12}};
    auto results = ReplaceCustomerRoutes(together, known);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value_or(-1), 12);
    EXPECT_EQ(together.requests, client.requests);
  }
}

// Takes the requests of each ExchangeAcks call at once and answers them
// from a script of errnos (0: acknowledged), one per request sent.
class AckScript : public Client {
 public:
  explicit AckScript(std::vector<int> script) : script_(std::move(script)) {}
  uint32_t NextSeq() override { return seq_++; }
  Result<std::vector<Message>> Exchange(std::span<const uint8_t>) override { return Fail("sent alone"); }
  std::vector<Status> ExchangeAcks(std::span<const Message> requests) override {
    batches.push_back(requests.size());
    std::vector<Status> outcomes;
    for (size_t i = 0; i < requests.size(); ++i) {
      const int err = next_ < script_.size() ? script_[next_++] : 0;
      outcomes.push_back(err == 0 ? Status() : Status(Fail(Error::FromErrno(err))));
    }
    return outcomes;
  }
  std::vector<size_t> batches;

 private:
  std::vector<int> script_;
  size_t next_ = 0;
  uint32_t seq_ = 1;
};

TEST(KnownLinkRoutes, GoTogetherAndEachKeepsItsOutcome) {
  const RouteRequest first{.Prefix = Ip("192.0.2.1"), .PrefixLen = 32, .Outer = 100, .Inner = 200};
  const RouteRequest second{.Prefix = Ip("192.0.2.2"), .PrefixLen = 32, .Outer = 100, .Inner = 200};
  const RouteRequest third{.Prefix = Ip("2001:db8::10"), .Outer = 101};
  RouteRequest unroutable = second;
  unroutable.PrefixLen = 33;
  const std::string noDevice = Error::FromErrno(ENODEV).Message();
  struct Case {
    const char* name;
    RouteRequest middle;
    std::vector<int> script;
    size_t sent;
    std::vector<std::string> results;  // the link index, or the error
  } cases[] = {
      {"all installed", second, {0, 0, 0}, 3, {"7", "7", "8"}},
      {"the middle one refused, the others stand",
       second,
       {0, ENODEV, 0},
       3,
       {"7", "failed to add route to 192.0.2.2/32 via custs.100.200: " + noDevice, "8"}},
      {"a route that cannot exist is not sent",
       unroutable,
       {0, 0},
       2,
       {"7", "failed to add route to 192.0.2.2/33 via custs.100.200: prefix length 33 is out of range for an IPv4 "
             "destination",
        "8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckScript client(c.script);
    const KnownLinkRoute routes[] = {{&first, 7}, {&c.middle, 7}, {&third, 8}};
    std::vector<Result<int>> results = ReplaceCustomerRoutes(client, routes);
    EXPECT_EQ(client.batches, (std::vector<size_t>{c.sent}));
    std::vector<std::string> texts;
    for (const Result<int>& r : results) texts.push_back(r ? std::to_string(*r) : r.error().Message());
    EXPECT_EQ(texts, c.results);
    // The kernel's errno stays readable through the context: the kernel
    // port takes a link that went away (ENODEV) by the full path.
    if (c.script.size() > 1 && c.script[1] == ENODEV) {
      EXPECT_EQ(results[1].error().Errno(), ENODEV);
    }
  }
}

}  // namespace
}  // namespace tallowgate::netlink
