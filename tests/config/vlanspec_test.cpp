/*
 * Tests the pieces under the config reader directly, without YAML. ParseCustomerVlan reads a
 * custs.N name into a VLAN number, and CustomerLinkName builds such a name from a number.
 * VlanSpec::Expand turns an explicit list or an inclusive range into VLANs.
 * DebugConfig::ToLoggingConfig turns debug settings into a log filter and output switches.
 */
#include "config/vlanspec.h"

#include <gtest/gtest.h>

#include "base/customer_link.h"
#include "config/debug.h"

namespace tallowgate::config {
namespace {

TEST(CustomerVlanTest, ParseTable) {
  // The prefix must be exactly lower-case custs., followed by a decimal number from 0 to 65535,
  // and leading zeros are allowed, so custs.0100 is 100. Signs, spaces, extra dots, an empty
  // number and anything over 65535 fail in the number parser, whose wording appears nested in the
  // message.
  struct Case {
    std::string text;
    int want;  // -1: error
    std::string error;
  };
  const Case cases[] = {
      {"custs.100", 100, ""},
      {"custs.0100", 100, ""},
      {"custs.0", 0, ""},
      {"custs.65535", 65535, ""},
      {"custs.65536", -1, "invalid VLAN number in \"custs.65536\": parsing \"65536\": value out of range"},
      {"custs.99999999999999999999", -1,
       "invalid VLAN number in \"custs.99999999999999999999\": parsing \"99999999999999999999\": value out of range"},
      {"custs.-1", -1, "invalid VLAN number in \"custs.-1\": parsing \"-1\": invalid syntax"},
      {"custs.+1", -1, "invalid VLAN number in \"custs.+1\": parsing \"+1\": invalid syntax"},
      {"custs.100.200", -1, "invalid VLAN number in \"custs.100.200\": parsing \"100.200\": invalid syntax"},
      {"custs.", -1, "invalid VLAN number in \"custs.\": parsing \"\": invalid syntax"},
      {"custs. 1", -1, "invalid VLAN number in \"custs. 1\": parsing \" 1\": invalid syntax"},
      {"CUSTS.1", -1, "invalid customer VLAN format \"CUSTS.1\": expected 'custs.XXXX'"},
      {"vlan.1", -1, "invalid customer VLAN format \"vlan.1\": expected 'custs.XXXX'"},
      {"100", -1, "invalid customer VLAN format \"100\": expected 'custs.XXXX'"},
      {"", -1, "invalid customer VLAN format \"\": expected 'custs.XXXX'"},
  };
  for (const Case& c : cases) {
    auto v = ParseCustomerVlan(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().Message(), c.error);
    } else {
      ASSERT_TRUE(v) << c.text << ": " << v.error().Message();
      EXPECT_EQ(*v, c.want);
    }
  }
  // The reverse direction adds no padding, so custs.0100 would not come back as the same text.
  EXPECT_EQ(CustomerLinkName(100), "custs.100");
  EXPECT_EQ(CustomerLinkName(0), "custs.0");
}

TEST(VlanSpecTest, Expand) {
  // An explicit list is returned as written, with order and duplicates kept; IndexTest shows a
  // duplicate is refused only when the giaddr index is built.
  VlanSpec explicitSpec{{7, 3, 7}, std::nullopt};
  EXPECT_EQ(*explicitSpec.Expand(), (std::vector<CustomerVlan>{7, 3, 7}));
  VlanSpec one{{}, VlanRange{100, 100}};
  EXPECT_EQ(*one.Expand(), std::vector<CustomerVlan>{100});
  VlanSpec top{{}, VlanRange{65534, 65535}};
  EXPECT_EQ(*top.Expand(), (std::vector<CustomerVlan>{65534, 65535}));
  // Expand checks the range order itself, so a VlanSpec built in code fails with the same text as
  // one read from YAML.
  VlanSpec backwards{{}, VlanRange{5, 4}};
  ASSERT_FALSE(backwards.Expand());
  EXPECT_EQ(backwards.Expand().error().Message(), "invalid VLAN range: start (5) > end (4)");
  // A default VlanSpec, with neither a list nor a range, expands to nothing.
  EXPECT_TRUE(VlanSpec{}.Expand()->empty());
}

TEST(DebugConfigTest, ToLoggingConfig) {
  struct Case {
    DebugConfig debug;
    std::string directives;
    bool json, timestamps, files;
  };
  StructuredDebugConfig json;
  json.Format = "json";
  StructuredDebugConfig upperJson;
  upperJson.Format = "JSON";
  StructuredDebugConfig custom;
  custom.Level = "info";
  custom.Timestamps = false;
  custom.FileLocations = true;
  StructuredDebugConfig cats;
  cats.Level = "debug";
  // The expected directives list categories in byte order of their keys, so Tallowgate.x comes
  // before dhcpv4.relay. The lower-case tallowgate.x passes through unchanged, while the
  // capitalised key gets the prefix.
  cats.Categories = {{"dhcpv4.relay", "trace"}, {"tallowgate.x", "info"}, {"Tallowgate.x", "warn"}};
  StructuredDebugConfig emptyLevel;
  emptyLevel.Level = "";
  emptyLevel.Categories = {{"a", "info"}};
  StructuredDebugConfig emptyAlone;
  // An empty level with categories leaves a leading comma, and an empty level alone gives an empty
  // filter.
  emptyAlone.Level = "";
  const Case cases[] = {
      {DebugConfig{}, "warn", false, true, false},
      {DebugConfig{true, true, std::nullopt}, "debug", false, true, false},
      {DebugConfig{true, false, std::nullopt}, "warn", false, true, false},
      {DebugConfig{false, false, StructuredDebugConfig{}}, "warn", false, true, false},
      {DebugConfig{false, false, json}, "warn", true, true, false},
      {DebugConfig{false, false, upperJson}, "warn", false, true, false},
      {DebugConfig{false, false, custom}, "info", false, false, true},
      {DebugConfig{false, false, cats}, "debug,tallowgate/Tallowgate/x=warn,tallowgate/dhcpv4/relay=trace,tallowgate.x=info",
       false, true, false},
      {DebugConfig{false, false, emptyLevel}, ",tallowgate/a=info", false, true, false},
      {DebugConfig{false, false, emptyAlone}, "", false, true, false},
  };
  for (const Case& c : cases) {
    const log::LoggingConfig got = c.debug.ToLoggingConfig();
    EXPECT_EQ(got.FilterDirectives, c.directives);
    EXPECT_EQ(got.JSONOutput, c.json) << c.directives;
    EXPECT_EQ(got.WithTimestamps, c.timestamps) << c.directives;
    EXPECT_EQ(got.WithFileLocations, c.files) << c.directives;
  }
  // Any category starting with lower-case tallowgate is left as is, even without a dot after it.
  // Others get the tallowgate/ prefix, with each dot turned into a slash.
  EXPECT_EQ(CategoryToTarget("tallowgateX.y"), "tallowgateX.y");
  EXPECT_EQ(CategoryToTarget("a.b.c"), "tallowgate/a/b/c");
}

}  // namespace
}  // namespace tallowgate::config
