// The "debug" key as read from a file.
#include <gtest/gtest.h>

#include "config/config.h"

namespace tallowgate::config {
namespace {

TEST(DebugKeyTest, Forms) {
  // Each value is placed after "debug: " in an otherwise minimal file. A boolean in any YAML
  // spelling shown here picks the debug or warn filter. An object sets fields key by key: format
  // means JSON only in lower case, the level text is passed on unchecked even when empty or
  // unknown, unknown keys are ignored, and nulls keep the defaults of timestamps on and file
  // locations off.
  struct Case {
    std::string value;
    std::string directives;
    bool json, timestamps, files;
  };
  const Case cases[] = {
      {"false", "warn", false, true, false},
      {"true", "debug", false, true, false},
      {"yes", "debug", false, true, false},
      {"Y", "debug", false, true, false},
      {"OFF", "warn", false, true, false},
      {"{}", "warn", false, true, false},
      {"{format: json}", "warn", true, true, false},
      {"{format: JSON}", "warn", false, true, false},
      {"{format: text}", "warn", false, true, false},
      {"{level: info, file_locations: true, timestamps: false}", "info", false, false, true},
      {"{level: debug, categories: {dhcpv4.relay: trace}}", "debug,tallowgate/dhcpv4/relay=trace", false, true, false},
      {"{level: '', categories: {a: info}}", ",tallowgate/a=info", false, true, false},
      {"{level: nonsense}", "nonsense", false, true, false},
      {"{verbosity: 3}", "warn", false, true, false},
      {"{level: ~, timestamps: ~}", "warn", false, true, false},
      {"{timestamps: off, file_locations: on}", "warn", false, false, true},
  };
  for (const Case& c : cases) {
    auto cfg = Parse("server_ip: 192.0.2.1\nmac: 02:00:00:00:00:01\ndebug: " + c.value + "\n");
    ASSERT_TRUE(cfg) << c.value << ": " << cfg.error().Message();
    const log::LoggingConfig got = cfg->Debug.ToLoggingConfig();
    EXPECT_EQ(got.FilterDirectives, c.directives) << c.value;
    EXPECT_EQ(got.JSONOutput, c.json) << c.value;
    EXPECT_EQ(got.WithTimestamps, c.timestamps) << c.value;
    EXPECT_EQ(got.WithFileLocations, c.files) << c.value;
  }
}

// Legacy records that the boolean form was used, and LegacyEnabled records its value. The object
// form instead fills Structured, where an omitted level reads as warn.
TEST(DebugKeyTest, LegacyAndStructuredAreRecorded) {
  auto legacy = Parse("server_ip: 192.0.2.1\nmac: 02:00:00:00:00:01\ndebug: on\n");
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(legacy->Debug.Legacy);
  EXPECT_TRUE(legacy->Debug.LegacyEnabled);
  EXPECT_FALSE(legacy->Debug.Structured);
  auto structured = Parse("server_ip: 192.0.2.1\nmac: 02:00:00:00:00:01\ndebug: {categories: {x: info}}\n");
  ASSERT_TRUE(structured);
  EXPECT_FALSE(structured->Debug.Legacy);
  ASSERT_TRUE(structured->Debug.Structured);
  EXPECT_EQ(structured->Debug.Structured->Level, "warn");
  EXPECT_EQ(structured->Debug.Structured->Categories.at("x"), "info");
}

}  // namespace
}  // namespace tallowgate::config
