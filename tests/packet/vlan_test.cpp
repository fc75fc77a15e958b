/*
 * Tests for the text forms of VLAN tags. A tag is written as a dotted string and as a "custs."
 * customer link name, and ParseInterfaceName must read such names back by a strict grammar.
 * Circuit ID text is built as site/interface/link name, and its length is computed ahead of
 * writing it. Such text must split back into its three parts, including the shorter legacy forms.
 */
#include "packet/vlan.h"

#include <gtest/gtest.h>

#include "base/customer_link.h"

namespace tallowgate::packet {
namespace {

TEST(VlanTag, TextsAndInterfaceNames) {
  // Only an inner id of 0 counts as single-tagged, so {0, 7} is double; 65535 shows these texts
  // apply no VLAN range check.
  struct Case {
    VlanTag tag;
    const char* text;
    const char* name;
    bool single;
  } cases[] = {
      {{100, 0}, "100", "custs.100", true},
      {{100, 200}, "100.200", "custs.100.200", false},
      {{0, 0}, "0", "custs.0", true},
      {{0, 7}, "0.7", "custs.0.7", false},
      {{65535, 65535}, "65535.65535", "custs.65535.65535", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.tag.String(), c.text);
    EXPECT_EQ(CustomerLinkName(c.tag.Outer, c.tag.Inner), c.name);
    EXPECT_EQ(c.tag.IsSingleTag(), c.single);
    EXPECT_EQ(ParseInterfaceName(c.name), c.tag);  // every name the relay makes reads back
  }
}

// The circuit-ID text ends in the customer link's name, whatever the
// number of digits of either VLAN id, and its length is known before it is
// written.
TEST(CircuitId, EndsInTheCustomerLinkName) {
  // The ids sit on both sides of each change in digit count, so the precomputed length is tested
  // wherever the number of digits changes.
  const VlanTag tags[] = {{0, 0}, {1, 0}, {9, 10}, {10, 9}, {99, 100}, {100, 99}, {999, 1000},
                          {9999, 10000}, {10000, 9999}, {65535, 65535}, {65535, 0}};
  for (const VlanTag& tag : tags)
    for (auto [site, iface] : {std::pair{"site1", "eth1"}, std::pair{"", ""}}) {
      const std::string want = std::string(site) + "/" + iface + "/" + CustomerLinkName(tag.Outer, tag.Inner);
      SCOPED_TRACE(want);
      EXPECT_EQ(MakeCircuitId(site, iface, tag), want);
      EXPECT_EQ(CircuitIdLength(site, iface, tag), want.size());
      // substr(6) drops the 6 characters of "custs.", leaving the tag's own text.
      EXPECT_EQ(tag.String(), CustomerLinkName(tag.Outer, tag.Inner).substr(6));
    }
}

TEST(ParseInterfaceName, FollowsTheGrammar) {
  struct Case {
    const char* name;
    // Names must start with lower-case "custs." and hold one or two decimal fields. Each field
    // allows only digits, up to 65535, leading zeros included. Signs, spaces, underscores, empty
    // fields, a third field or any extra prefix make the name unreadable.
    std::optional<VlanTag> want;
  } cases[] = {
      {"custs.0100.0200", VlanTag{100, 200}},
      {"custs.5.0", VlanTag{5, 0}},  // inner 0 is a single-tagged customer
      {"custs.4095.65535", VlanTag{4095, 65535}},  // no VLAN range check here
      {"custs.65535", VlanTag{65535, 0}},
      {"custs", std::nullopt},
      {"custs.1.2.3", std::nullopt},
      {"CUSTS.1", std::nullopt},
      {"cust.1", std::nullopt},
      {"custs.", std::nullopt},
      {"custs.1.", std::nullopt},
      {"custs..1", std::nullopt},
      {"custs.+1", std::nullopt},
      {"custs.-1", std::nullopt},
      {"custs. 1", std::nullopt},
      {"custs.1 ", std::nullopt},
      {"custs.1_000", std::nullopt},
      {"custs.65536", std::nullopt},
      {"custs.1.70000", std::nullopt},
      {"custs.99999999999999999999", std::nullopt},
      {"xcusts.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseInterfaceName(c.name), c.want);
  }
}

TEST(CircuitId, SplitsIntoCurrentAndLegacyForms) {
  // The text splits at "/": three parts are site, interface and name, two are site and name, and
  // one is the name alone. More than three parts are refused, while an empty string gives three
  // empty parts.
  struct Case {
    const char* text;
    std::optional<CircuitId> want;
  } cases[] = {
      {"site1/eth1/custs.100.200", CircuitId{"site1", "eth1", "custs.100.200"}},
      {"site1/custs.100.200", CircuitId{"site1", "", "custs.100.200"}},
      {"custs.100.200", CircuitId{"", "", "custs.100.200"}},
      {"", CircuitId{"", "", ""}},
      {"/eth1/custs.7", CircuitId{"", "eth1", "custs.7"}},  // empty site ID
      {"//", CircuitId{"", "", ""}},
      {"a/b/c/custs.100", std::nullopt},
      {"///", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = SplitCircuitId(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->SiteID, c.want->SiteID);
    EXPECT_EQ(got->DownstreamIface, c.want->DownstreamIface);
    EXPECT_EQ(got->InterfaceName, c.want->InterfaceName);
  }
}

TEST(CircuitId, WhatTheRelayWritesReadsBack) {
  EXPECT_EQ(MakeCircuitId("site", "eth1", {100, 200}), "site/eth1/custs.100.200");
  // An empty site still leaves the leading slash, so the three-part form is kept.
  EXPECT_EQ(MakeCircuitId("", "eth1", {100, 0}), "/eth1/custs.100");

  for (VlanTag tag : {VlanTag{100, 200}, VlanTag{4095, 0}}) {
    auto id = SplitCircuitId(MakeCircuitId("", "eth2", tag));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->SiteID, "");
    EXPECT_EQ(id->DownstreamIface, "eth2");
    EXPECT_EQ(ParseInterfaceName(id->InterfaceName), tag);
  }
  // A "/" inside the site ID or interface name cannot be read back.
  EXPECT_FALSE(SplitCircuitId(MakeCircuitId("a/b", "eth1", {1, 2})));
  EXPECT_FALSE(SplitCircuitId(MakeCircuitId("site", "br/0", {1, 2})));
}

}  // namespace
}  // namespace tallowgate::packet
