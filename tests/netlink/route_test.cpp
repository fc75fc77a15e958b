// The route requests of the reply paths, pinned as literal bytes: a relay
// configured without a routes section sends exactly these.
#include "netlink/route.h"

#include <gtest/gtest.h>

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
  }
}

}  // namespace
}  // namespace tallowgate::netlink
