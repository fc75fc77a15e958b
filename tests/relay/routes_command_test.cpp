/*
 * Tests ListRoutes and the two formatters that render its result as an aligned text table and as a
 * JSON array. ListRoutes pairs each stored RouteRecord with whether the kernel holds that route on
 * the link the record names. The formatter tests build listings by hand, with a fixed clock, so
 * each time left is exact.
 */
#include "relay/routes_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tallowgate::relay {
namespace {

// Dereferences the parse result without a check, so only addresses known to parse belong here.
IPAddr Addr(const char* text) { return *IPAddr::Parse(text); }

// Deadlines below are kNow plus an offset, so the seconds left in each listing are known exactly.
constexpr int64_t kNow = 1767225600;

// Gateway stays at its default and the interface is always eth1, unless a caller sets them
// afterwards.
RouteRecord Record(const char* prefix, int len, packet::VlanTag tag, std::optional<int64_t> deadline) {
  RouteRecord r;
  r.Prefix = Addr(prefix);
  r.PrefixLen = len;
  r.Interface = "eth1";
  r.Tag = tag;
  r.MTU = {1500, 1500};
  r.Deadline = deadline;
  return r;
}

TEST(RoutesCommandTest, InTheKernelOnlyThroughItsOwnLink) {
  // Link names follow the tag: {100,200} wants custs.100.200, and {100,0} wants custs.100. Index 9
  // is deliberately absent.
  const std::map<int, std::string> links = {{5, "custs.100.200"}, {6, "custs.100"}, {7, "custs.101.200"}};
  // The third field of each entry is the link index that is looked up in links.
  const std::vector<netlink::KernelRoute> kernel = {
      {Addr("192.0.2.10"), 32, 5, 200, {}},
      {Addr("192.0.2.11"), 32, 7, 200, {}},  // moved to another customer
      {Addr("192.0.2.12"), 31, 5, 200, {}},  // another prefix
      {Addr("198.51.100.1"), 32, 6, 200, {}},
      {Addr("2001:db8:100::"), 56, 6, 200, Addr("2001:db8::5")},
      {Addr("192.0.2.14"), 32, 9, 200, {}},  // a link that is gone
      {Addr("192.0.2.15"), 32, 7, 200, {}},  // two routes to one prefix: one of them is ours
      {Addr("192.0.2.15"), 32, 5, 200, {}},
  };
  struct Case {
    RouteRecord record;
    bool inKernel;
  };
  const Case cases[] = {
      {Record("192.0.2.10", 32, {100, 200}, kNow + 10), true},
      {Record("192.0.2.11", 32, {100, 200}, kNow + 10), false},
      {Record("192.0.2.12", 32, {100, 200}, kNow + 10), false},
      {Record("192.0.2.13", 32, {100, 200}, kNow + 10), false},
      {Record("::ffff:198.51.100.1", 0, {100, 0}, kNow + 10), true},  // routed as IPv4, a host route
      {Record("2001:db8:100::", 56, {100, 0}, std::nullopt), true},
      {Record("192.0.2.14", 32, {100, 200}, kNow + 10), false},
      {Record("192.0.2.15", 32, {100, 200}, kNow + 10), true},
  };
  std::vector<RouteRecord> records;
  for (const Case& c : cases) records.push_back(c.record);
  // One listing per record in input order, so listing[i] is compared with cases[i].
  const auto listing = ListRoutes(records, kernel, links, kNow);
  ASSERT_EQ(listing.size(), records.size());
  for (size_t i = 0; i < listing.size(); ++i) {
    EXPECT_EQ(listing[i].Record, records[i]);
    EXPECT_EQ(listing[i].InKernel, cases[i].inKernel) << records[i].Prefix.String();
  }
}

// The seconds left and the kernel flag are set directly here, not by ListRoutes. The expired row
// carries 0 with a past deadline. The delegated prefix has no deadline and has a gateway.
std::vector<RouteListing> Sample() {
  RouteRecord delegated = Record("2001:db8:100::", 56, {4000, 0}, std::nullopt);
  delegated.Gateway = Addr("2001:db8::5");
  // The quote shows up raw in the table but escaped as \" in the JSON.
  delegated.Interface = "eth\"2";
  return {
      {Record("192.0.2.10", 32, {100, 200}, kNow + 3723), 3723, true},
      {delegated, std::nullopt, false},
      {Record("192.0.2.11", 32, {100, 201}, kNow - 5), 0, true},
      {Record("192.0.2.12", 32, {100, 202}, kNow + 59), 59, false},
      {Record("192.0.2.13", 32, {100, 203}, kNow + 60), 60, false},
  };
}

TEST(RoutesCommandTest, TableAndTimeLeft) {
  // Each column is as wide as its longest cell, followed by two spaces; the last column has no
  // padding. Times: 3723 prints as 1h02m03s, 59 as 59s, 60 as 1m00s, 0 as expired, and no deadline
  // as never. A missing gateway prints as -.
  EXPECT_EQ(FormatRoutesTable(Sample()),
            "PREFIX             LINK           INTERFACE  VLAN     GATEWAY      EXPIRES   KERNEL\n"
            "192.0.2.10/32      custs.100.200  eth1       100.200  -            1h02m03s  yes\n"
            "2001:db8:100::/56  custs.4000     eth\"2      4000     2001:db8::5  never     no\n"
            "192.0.2.11/32      custs.100.201  eth1       100.201  -            expired   yes\n"
            "192.0.2.12/32      custs.100.202  eth1       100.202  -            59s       no\n"
            "192.0.2.13/32      custs.100.203  eth1       100.203  -            1m00s     no\n");
  // With no rows, the headers alone set the widths.
  EXPECT_EQ(FormatRoutesTable({}), "PREFIX  LINK  INTERFACE  VLAN  GATEWAY  EXPIRES  KERNEL\n");
}

TEST(RoutesCommandTest, JSONHasExactlyTheAgreedFields) {
  const auto listing = Sample();
  // Each object sits on its own line with a two-space indent. A missing gateway or expiry becomes
  // null, and vlan is a string that drops an inner tag of 0.
  EXPECT_EQ(FormatRoutesJSON({listing[0], listing[1]}),
            "[\n"
            "  {\"prefix\":\"192.0.2.10/32\",\"link\":\"custs.100.200\",\"interface\":\"eth1\",\"vlan\":\"100.200\","
            "\"gateway\":null,\"expires_in\":3723,\"in_kernel\":true},\n"
            "  {\"prefix\":\"2001:db8:100::/56\",\"link\":\"custs.4000\",\"interface\":\"eth\\\"2\",\"vlan\":\"4000\","
            "\"gateway\":\"2001:db8::5\",\"expires_in\":null,\"in_kernel\":false}\n"
            "]\n");
  EXPECT_EQ(FormatRoutesJSON({}), "[]\n");
}

}  // namespace
}  // namespace tallowgate::relay
