/*
 * Exercises the YAML configuration reader end to end. Parse turns a text into a Config or an error
 * whose Message() is compared, GiaddrIndex and GiaddrIndexV6 build VLAN-to-giaddr lookups from an
 * already parsed Config, and LoadFromFile reads a file before parsing it. Most tests are tables
 * run in a loop, and each case adds lines to a minimal valid file so that only the key under test
 * varies. Errors from the configuration's own rules are compared word for word, while errors from
 * the YAML reader are checked only by prefix and a fragment. Conflicts inside a giaddr map pass
 * Parse and show up only when an index is built.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <fmt/format.h>

namespace tallowgate::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The smallest text Parse accepts, since ExactErrors shows that server_ip and mac are both
// required. It ends in a newline so that Cfg can append whole lines after it.
constexpr const char* kBase = "server_ip: 192.0.2.1\nmac: 02:00:00:00:00:01\n";

std::string Cfg(const std::string& extra) { return kBase + extra; }
// Replaces the mac line instead of appending one, because appending a second mac key through Cfg
// would be a duplicate key, which the reader refuses.
std::string WithMac(const std::string& mac) { return "server_ip: 192.0.2.1\nmac: " + mac + "\n"; }

// Collapses a parse into one string so tables can compare outcomes: "<ok>" on success, otherwise
// the full error text. A case expecting "<ok>" therefore asserts only that parsing succeeded.
std::string ErrorOf(std::string_view yaml) {
  auto cfg = Parse(yaml);
  return cfg ? std::string("<ok>") : cfg.error().Message();
}

// Checks the defaults of the optional keys when only the two required ones are given. An absent
// giaddr_map still yields a valid index, with size 0 and lookups that return nullptr.
TEST(ParseTest, MinimalFileGetsDefaults) {
  auto cfg = Parse(kBase);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->ServerIPs, std::vector<IPAddr>{*IPAddr::Parse("192.0.2.1")});
  EXPECT_EQ(cfg->ServerIPv6s, std::vector<IPAddr>{DHCPv6AllServers()});
  EXPECT_FALSE(cfg->MetricsListen);
  EXPECT_EQ(cfg->MAC.String(), "02:00:00:00:00:01");
  EXPECT_EQ(cfg->CustIfMTU, 1500u);
  EXPECT_EQ(cfg->CustClientIfMTU, 1500u);
  EXPECT_EQ(cfg->HTTPServerPort, 80);
  EXPECT_EQ(cfg->SiteID, "");
  EXPECT_TRUE(cfg->DownstreamInterfaces.empty());
  EXPECT_TRUE(cfg->GiaddrMap.empty());
  EXPECT_FALSE(cfg->Debug.Legacy);
  EXPECT_FALSE(cfg->Debug.Structured);
  EXPECT_EQ(cfg->Debug.ToLoggingConfig().FilterDirectives, "warn");
  auto v4 = cfg->GiaddrIndex();
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->Size(), 0u);
  EXPECT_EQ(v4->Find(100), nullptr);
}

TEST(ParseTest, EveryKey) {
  auto cfg = Parse(R"(
server_ip: 198.51.100.7
server_ipv6: fe80::1%eth0
mac: 02-00-5E-10-00-01
giaddr_map:
  192.0.2.1: [custs.100, custs.101]
  192.0.2.2: {vlan_range: [200, 202]}
  192.0.2.3:
giaddr_map_v6:
  2001:db8::1: {outer_vlan_range: [100, 100]}
downstream_interfaces: [eth1, eth2, eth10]
cust_if_mtu: 0
cust_client_if_mtu: 9000
http_server_port: 8080
site_id: 42
debug: {level: info, categories: {dhcpv4.relay: trace}}
unknown_key: {whatever: [1, 2]}
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->ServerIPv6s.at(0).String(), "fe80::1%eth0");
  // The MAC comes back colon-separated and lower case whatever separator and case were written.
  EXPECT_EQ(cfg->MAC.String(), "02:00:5e:10:00:01");
  EXPECT_EQ(cfg->DownstreamInterfaces, (std::vector<std::string>{"eth1", "eth2", "eth10"}));
  EXPECT_EQ(cfg->CustIfMTU, 0u);
  // A cust_if_mtu of 0 stays 0 in both views, unlike a null value, which ScalarsAndNulls shows
  // becomes 1500.
  EXPECT_EQ(cfg->CustomerLinkMTUs().CustIfMTU, 0);
  EXPECT_EQ(cfg->CustomerLinkMTUs().CustClientIfMTU, 9000);
  EXPECT_EQ(cfg->HTTPServerPort, 8080);
  // The number 42 is stored as the text "42".
  EXPECT_EQ(cfg->SiteID, "42");
  // The level comes first, followed by one directive per category. Each category's dots become
  // slashes under a tallowgate/ prefix.
  EXPECT_EQ(cfg->Debug.ToLoggingConfig().FilterDirectives, "info,tallowgate/dhcpv4/relay=trace");

  auto v4 = cfg->GiaddrIndex();
  ASSERT_TRUE(v4) << v4.error().Message();
  EXPECT_EQ(v4->Size(), 5u);
  EXPECT_EQ(v4->Find(101)->String(), "192.0.2.1");
  EXPECT_EQ(v4->Find(202)->String(), "192.0.2.2");
  EXPECT_EQ(v4->Find(203), nullptr);
  auto v6 = cfg->GiaddrIndexV6();
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ(v6->Size(), 1u);
  // The v6 map takes the same value forms, and an outer_vlan_range of [100, 100] covers exactly
  // one VLAN.
  EXPECT_EQ(v6->Find(100)->String(), "2001:db8::1");
}

TEST(ParseTest, ScalarsAndNulls) {
  // Inputs that parse successfully but are easy to misread. Null or empty values keep the default,
  // a quoted "null" and a leading-zero number stay as text, the 32-bit maximum is kept, aliases
  // resolve, and only the first YAML document is read.
  struct Case {
    std::string yaml;
    std::function<void(const Config&)> check;
  };
  // An empty server_ipv6 keeps the default ff02::1:2, while a single IPv4 address written there is
  // accepted as it stands.
  const Case cases[] = {
      {Cfg("server_ipv6:\n"), [](const Config& c) { EXPECT_EQ(c.ServerIPv6s.at(0).String(), "ff02::1:2"); }},
      {Cfg("server_ipv6: 192.0.2.9\n"), [](const Config& c) { EXPECT_EQ(c.ServerIPv6s.at(0).String(), "192.0.2.9"); }},
      {Cfg("cust_if_mtu: ~\nsite_id: null\ndebug:\n"),
       [](const Config& c) {
         EXPECT_EQ(c.CustIfMTU, 1500u);
         EXPECT_FALSE(c.Debug.Legacy);
       }},
      {Cfg("site_id: \"null\"\n"), [](const Config& c) { EXPECT_EQ(c.SiteID, "null"); }},
      {Cfg("site_id: 007\n"), [](const Config& c) { EXPECT_EQ(c.SiteID, "007"); }},
      {Cfg("site_id: ''\n"), [](const Config& c) { EXPECT_EQ(c.SiteID, ""); }},
      {Cfg("cust_if_mtu: 4294967295\ncust_client_if_mtu: 0x5dc\nhttp_server_port: 65535\n"),
       [](const Config& c) {
         // The raw field keeps the whole unsigned 32-bit value, while the link view reports
         // INT_MAX.
         EXPECT_EQ(c.CustIfMTU, 4294967295u);
         EXPECT_EQ(c.CustomerLinkMTUs().CustIfMTU, INT_MAX);  // refused by the kernel, never "default"
         EXPECT_EQ(c.CustClientIfMTU, 1500u);
         EXPECT_EQ(c.HTTPServerPort, 65535);
       }},
      {WithMac("0200.5e10.0001"), [](const Config& c) { EXPECT_EQ(c.MAC.String(), "02:00:5e:10:00:01"); }},
      {Cfg("anchors: &ifs [eth1]\ndownstream_interfaces: *ifs\n"),
       [](const Config& c) { EXPECT_EQ(c.DownstreamInterfaces, std::vector<std::string>{"eth1"}); }},
      {Cfg("giaddr_map: ~\ngiaddr_map_v6: {}\n"), [](const Config& c) { EXPECT_TRUE(c.GiaddrMap.empty()); }},
      // Only the first document counts, even when a later one is broken.
      {Cfg("site_id: one\n---\nsite_id: two\n---\n[broken\n"), [](const Config& c) { EXPECT_EQ(c.SiteID, "one"); }},
  };
  // SCOPED_TRACE labels any failure with the input YAML. ASSERT stops the loop at a failed parse
  // because check would otherwise dereference an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Parse(c.yaml);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    c.check(*cfg);
  }
}

// Errors whose whole text is fixed.
TEST(ParseTest, ExactErrors) {
  // Checks made after decoding, such as required keys, address family, site_id and duplicate
  // interfaces, produce bare messages. Failures while decoding a value, such as a MAC, a VlanSpec
  // or the debug key, carry the "parsing YAML: " prefix.
  struct Case {
    std::string yaml;
    std::string want;
  };
  // An empty or comment-only file parses to nothing, so server_ip is the first check to fail. The
  // hyphenated server-ip is an unknown key, is ignored, and leads to the same error.
  const Case cases[] = {
      {"", "server_ip is required"},
      {"# only a comment\n", "server_ip is required"},
      {"server_ip: 192.0.2.1\n", "mac is required"},
      {"server_ip:\nmac: 02:00:00:00:00:01\n", "server_ip is required"},
      {"server-ip: 192.0.2.1\nmac: 02:00:00:00:00:01\n", "server_ip is required"},
      {"server_ip: 2001:db8::1\nmac: 02:00:00:00:00:01\n", "server_ip must be an IPv4 address"},
      {"server_ip: ::ffff:192.0.2.1\nmac: 02:00:00:00:00:01\n", "server_ip must be an IPv4 address"},
      {WithMac("''"), "parsing YAML: invalid MAC address \"\": address : invalid MAC address"},
      {WithMac("02:00:5e-10:00:01"),
       "parsing YAML: invalid MAC address \"02:00:5e-10:00:01\": address 02:00:5e-10:00:01: invalid MAC address"},
      {WithMac("02:00:5e:10:00"),
       "parsing YAML: invalid MAC address \"02:00:5e:10:00\": address 02:00:5e:10:00: invalid MAC address"},
      {WithMac("0200.5e10"), "parsing YAML: invalid MAC address \"0200.5e10\": address 0200.5e10: invalid MAC address"},
      // Hardware addresses that no Ethernet frame can carry as its source.
      {WithMac("02:00:5e:10:00:01:02:03"),
       "parsing YAML: invalid MAC address \"02:00:5e:10:00:01:02:03\": an Ethernet address has 6 bytes, not 8"},
      {WithMac("0200.5e10.0001.0203.0405.0607.0809.0a0b.0c0d.0e0f"),
       "parsing YAML: invalid MAC address \"0200.5e10.0001.0203.0405.0607.0809.0a0b.0c0d.0e0f\": an Ethernet "
       "address has 6 bytes, not 20"},
      // A circuit ID with a fourth "/"-segment cannot be read back from a reply.
      {Cfg("site_id: pop/1\n"), "site_id \"pop/1\" must not contain \"/\""},
      {Cfg("site_id: /\n"), "site_id \"/\" must not contain \"/\""},
      // Two captures on one interface would relay every frame twice.
      {Cfg("downstream_interfaces: [eth1, eth2, eth1]\n"), "downstream_interfaces lists \"eth1\" twice"},
      {Cfg("giaddr_map: {192.0.2.1: custs.100}\n"), "parsing YAML: expected sequence or mapping for VlanSpec, got 8"},
      {Cfg("giaddr_map: {192.0.2.1: [custs.100, 100]}\n"),
       "parsing YAML: invalid customer VLAN format \"100\": expected 'custs.XXXX'"},
      {Cfg("giaddr_map: {192.0.2.1: {vlan_range: [200, 100]}}\n"),
       "parsing YAML: invalid VLAN range: start (200) > end (100)"},
      {Cfg("giaddr_map: {192.0.2.1: {vlan_range: [1]}}\n"),
       "parsing YAML: VLAN range must have exactly 2 elements [start, end], got 1"},
      {Cfg("giaddr_map: {192.0.2.1: {vlan_range: [1, 2, 3]}}\n"),
       "parsing YAML: VLAN range must have exactly 2 elements [start, end], got 3"},
      {Cfg("giaddr_map: {192.0.2.1: {vlan_range: []}}\n"),
       "parsing YAML: VLAN range must have exactly 2 elements [start, end], got 0"},
      {Cfg("giaddr_map: {192.0.2.1: {vlan_range: [1, 2], outer_vlan_range: [3, 4]}}\n"),
       "parsing YAML: cannot specify both vlan_range and outer_vlan_range"},
      {Cfg("giaddr_map: {192.0.2.1: {}}\n"), "parsing YAML: expected 'vlan_range' or 'outer_vlan_range'"},
      {Cfg("giaddr_map: {192.0.2.1: {range: [1, 2]}}\n"),
       "parsing YAML: unknown field \"range\": expected 'vlan_range' or 'outer_vlan_range'"},
      {Cfg("debug: 1\n"), "parsing YAML: debug must be boolean or object: line 3: cannot decode \"1\" into a boolean"},
      {Cfg("debug: [info]\n"), "parsing YAML: debug must be boolean or object, got 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.yaml), c.want) << c.yaml;
}

// Failures of the YAML reader itself: the wording is the reader's, the
// wrapping is fixed.
TEST(ParseTest, ReaderErrorsAreWrapped) {
  // The text here comes from the YAML reader, so only the fixed prefix and one telling fragment
  // are checked. The fragment is usually the offending value, the kind of node found, or the line.
  struct Case {
    std::string yaml;
    std::string mentions;
  };
  // A quoted '1500' is text and is refused as an unsigned 32-bit value, as is 1500.5. A top-level
  // sequence, merge keys and any duplicate key, even under an unknown key, are refused before the
  // configuration rules apply.
  const Case cases[] = {
      {Cfg("cust_if_mtu: -1\n"), "\"-1\""},
      {Cfg("cust_if_mtu: 4294967296\n"), "out of range"},
      {Cfg("cust_if_mtu: 1500.5\n"), "unsigned 32-bit"},
      {Cfg("cust_if_mtu: '1500'\n"), "unsigned 32-bit"},
      {Cfg("cust_client_if_mtu: [1]\n"), "a sequence"},
      {Cfg("http_server_port: 70000\n"), "out of range"},
      {Cfg("server_ipv6: not-an-ip\n"), "not-an-ip"},
      {"server_ip: 192.0.2.01\nmac: 02:00:00:00:00:01\n", "192.0.2.01"},
      {Cfg("site_id: [a]\n"), "into text"},
      {Cfg("downstream_interfaces: eth1\n"), "\"eth1\""},
      {Cfg("downstream_interfaces: [[eth1]]\n"), "a sequence"},
      {Cfg("giaddr_map: [custs.1]\n"), "a sequence"},
      {Cfg("giaddr_map: {192.0.2.1: {range: 5}}\n"), "\"5\""},
      {Cfg("giaddr_map: {192.0.2.1: {vlan_range: [1, 70000]}}\n"), "out of range"},
      {Cfg("giaddr_map: {192.0.2.1: {vlan_range: [-1, 2]}}\n"), "\"-1\""},
      {Cfg("giaddr_map: {192.0.2.1: [{a: b}]}\n"), "a mapping"},
      {Cfg("debug: {timestamps: maybe}\n"), "\"maybe\""},
      {Cfg("debug: {categories: [a]}\n"), "a sequence"},
      {"- a\n- b\n", "a sequence"},
      {"server_ip: [\n", "line"},
      {Cfg("base: &b {site_id: x}\n<<: *b\n"), "merge keys (<<) are not supported"},
      // A key given twice, at the top and deep inside.
      {Cfg("site_id: a\nsite_id: b\n"), "mapping key \"site_id\" already defined at line 3"},
      {Cfg("giaddr_map:\n  192.0.2.1: [custs.1]\n  192.0.2.1: [custs.2]\n"), "\"192.0.2.1\" already defined"},
      {Cfg("debug: {categories: {a: info, a: warn}}\n"), "mapping key \"a\" already defined"},
      {Cfg("ignored: {x: 1, x: 2}\n"), "mapping key \"x\" already defined"},
  };
  for (const Case& c : cases) {
    // Every reader failure must keep the prefix and mention the fragment; both are checked so a
    // regression in either one shows.
    const std::string err = ErrorOf(c.yaml);
    EXPECT_THAT(err, StartsWith("parsing YAML: ")) << c.yaml;
    EXPECT_THAT(err, HasSubstr(c.mentions)) << c.yaml;
  }
}

TEST(ParseTest, HostileYamlFailsCleanly) {
  // Deep nesting and a self-referencing alias end in an error, not a crash.
  EXPECT_THAT(ErrorOf(Cfg("x: " + std::string(100000, '['))), StartsWith("parsing YAML: "));
  // The alias &a refers to the sequence that contains it, yet the result is the ordinary error for
  // a sequence under debug, the same as for debug: [info].
  EXPECT_EQ(ErrorOf(Cfg("debug: &a [*a]\n")), "parsing YAML: debug must be boolean or object, got 2");
  // Exponential aliases under an unknown key are never expanded.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Eleven more levels, each a sequence of ten aliases to the previous one. a0 holds 10 scalars,
  // a1 would expand to 100, and a11 to 10^12.
  for (int i = 1; i < 12; ++i)
    bomb += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i, i - 1);
  // Every a-key is unknown, so "<ok>" shows they are ignored, and the test finishing at all shows
  // they were not expanded.
  EXPECT_EQ(ErrorOf(Cfg(bomb)), "<ok>");
}

// Turns addresses into their texts so that cases can be written as strings and a mismatch prints
// readably.
std::vector<std::string> Texts(const std::vector<IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const IPAddr& a : addrs) out.push_back(a.String());
  return out;
}

// server_ip and server_ipv6 take one address or a sequence of them; a
// sequence of one means the same as the address alone.
TEST(ServerListTest, OneOrSeveral) {
  // Each case gives the YAML for the server keys and the expected texts of both lists. The loop
  // appends the mac line, and an absent server_ipv6 shows as the single default ff02::1:2.
  struct Case {
    std::string yaml;
    std::vector<std::string> v4, v6;
  };
  // The eight-address case is the largest list accepted here; Refusals shows that nine are
  // refused.
  const Case cases[] = {
      {"server_ip: 192.0.2.1\n", {"192.0.2.1"}, {"ff02::1:2"}},
      {"server_ip: [192.0.2.1]\n", {"192.0.2.1"}, {"ff02::1:2"}},
      {"server_ip: [192.0.2.1, 192.0.2.2]\nserver_ipv6: [2001:db8::1, '2001:db8::2']\n",
       {"192.0.2.1", "192.0.2.2"},
       {"2001:db8::1", "2001:db8::2"}},
      {"server_ip:\n  - 192.0.2.1\n  - 192.0.2.2\n  - 192.0.2.3\n  - 192.0.2.4\n  - 192.0.2.5\n  - 192.0.2.6\n"
       "  - 192.0.2.7\n  - 192.0.2.8\n",
       {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7", "192.0.2.8"},
       {"ff02::1:2"}},
      // A single server_ipv6 written alone keeps its old freedom; a list of
      // one is held to IPv6 (see Refusals).
      {"server_ip: 192.0.2.1\nserver_ipv6: 192.0.2.9\n", {"192.0.2.1"}, {"192.0.2.9"}},
      {"server_ip: 192.0.2.1\nserver_ipv6: ['2001:db8::1']\n", {"192.0.2.1"}, {"2001:db8::1"}},
      // An empty text is no value: the default stays.
      {"server_ip: 192.0.2.1\nserver_ipv6: ''\n", {"192.0.2.1"}, {"ff02::1:2"}},
      {"server_ip: 192.0.2.1\nserver_ipv6: [ff02::1:2, 2001:db8::1]\n", {"192.0.2.1"}, {"ff02::1:2", "2001:db8::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Parse(c.yaml + "mac: 02:00:00:00:00:01\n");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(Texts(cfg->ServerIPs), c.v4);
    EXPECT_EQ(Texts(cfg->ServerIPv6s), c.v6);
  }
}

TEST(ServerListTest, Refusals) {
  // Both lists refuse an empty list, a wrong family in any element and duplicates. Duplicates are
  // compared by address, so fe80::1 with two zones, or 2001:db8::1 written two ways, counts as one
  // address, and the message prints it without the zone. Inside a list, an empty text or null is
  // refused as a wrong family, unlike a lone empty scalar, which means absent.
  struct Case {
    std::string yaml;
    std::string want;
  };
  // Nine distinct addresses, one over the limit of eight.
  const std::string nine = "[192.0.2.1, 192.0.2.2, 192.0.2.3, 192.0.2.4, 192.0.2.5, 192.0.2.6, 192.0.2.7, 192.0.2.8, "
                           "192.0.2.9]";
  const Case cases[] = {
      {"server_ip: []\n", "server_ip is required"},
      {"server_ip: ''\n", "server_ip is required"},
      {"server_ip: [192.0.2.1, 2001:db8::1]\n", "server_ip must be an IPv4 address"},
      {"server_ip: [192.0.2.1, '::ffff:192.0.2.2']\n", "server_ip must be an IPv4 address"},
      {"server_ip: [192.0.2.1, '']\n", "server_ip must be an IPv4 address"},
      {"server_ip: [192.0.2.1, ~]\n", "server_ip must be an IPv4 address"},
      {"server_ip: [192.0.2.1, 192.0.2.2, 192.0.2.1]\n", "server_ip lists 192.0.2.1 twice"},
      {"server_ip: " + nine + "\n", "server_ip lists 9 addresses, at most 8 are allowed"},
      {"server_ip: 192.0.2.1\nserver_ipv6: []\n", "server_ipv6 is required"},
      {"server_ip: 192.0.2.1\nserver_ipv6: [2001:db8::1, 192.0.2.1]\n", "server_ipv6 must be an IPv6 address"},
      {"server_ip: 192.0.2.1\nserver_ipv6: [192.0.2.5]\n", "server_ipv6 must be an IPv6 address"},
      {"server_ip: 192.0.2.1\nserver_ipv6: ['']\n", "server_ipv6 must be an IPv6 address"},
      {"server_ip: 192.0.2.1\nserver_ipv6: ['fe80::1%eth0', 'fe80::1%eth1']\n", "server_ipv6 lists fe80::1 twice"},
      {"server_ip: 192.0.2.1\nserver_ipv6: [2001:db8::1, 2001:db8:0::1]\n", "server_ipv6 lists 2001:db8::1 twice"},
  };
  // mac is appended to every case so that only the server keys decide the outcome.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.yaml + "mac: 02:00:00:00:00:01\n"), c.want) << c.yaml;
  // Elements that are not addresses at all are the reader's to refuse.
  EXPECT_THAT(ErrorOf("server_ip: [192.0.2.1, [192.0.2.2]]\nmac: 02:00:00:00:00:01\n"), StartsWith("parsing YAML: "));
  // A leading-zero octet inside a list fails in the reader just as it does for a single address.
  EXPECT_THAT(ErrorOf("server_ip: [192.0.2.01]\nmac: 02:00:00:00:00:01\n"), HasSubstr("192.0.2.01"));
  EXPECT_THAT(ErrorOf("server_ip: {a: 192.0.2.1}\nmac: 02:00:00:00:00:01\n"), StartsWith("parsing YAML: "));
}

TEST(MetricsListenTest, AddressAndPort) {
  // metrics_listen takes an IP literal and a port from 1 to 65535, with IPv6 in brackets and no
  // zone. The listener prints a canonical form, so [2001:DB8::0:1]:80 comes back as
  // [2001:db8::1]:80, and an empty or null value leaves it absent.
  struct Case {
    std::string value;
    std::string want;  // the listener's text, or the whole error
  };
  const Case cases[] = {
      {"127.0.0.1:9267", "127.0.0.1:9267"},
      {"'[::1]:9267'", "[::1]:9267"},
      {"'[2001:DB8::0:1]:80'", "[2001:db8::1]:80"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},
      {"''", "<absent>"},
      {"~", "<absent>"},
      {"9267", "parsing YAML: invalid metrics_listen \"9267\": expected address:port"},
      {"localhost:9267",
       "parsing YAML: invalid metrics_listen \"localhost:9267\": ParseAddr(\"localhost\"): unable to parse IP"},
      {"'::1:9267'", "parsing YAML: invalid metrics_listen \"::1:9267\": an IPv6 address must be written in brackets"},
      {"'[::1]'", "parsing YAML: invalid metrics_listen \"[::1]\": expected [IPv6 address]:port"},
      {"'[127.0.0.1]:80'",
       "parsing YAML: invalid metrics_listen \"[127.0.0.1]:80\": only an IPv6 address is written in brackets"},
      {"'[fe80::1%eth0]:80'",
       "parsing YAML: invalid metrics_listen \"[fe80::1%eth0]:80\": an address with a zone is not supported"},
      {"127.0.0.1:0", "parsing YAML: invalid metrics_listen \"127.0.0.1:0\": port \"0\" is not a number from 1 to 65535"},
      {"127.0.0.1:65536",
       "parsing YAML: invalid metrics_listen \"127.0.0.1:65536\": port \"65536\" is not a number from 1 to 65535"},
      {"'127.0.0.1:'", "parsing YAML: invalid metrics_listen \"127.0.0.1:\": port \"\" is not a number from 1 to 65535"},
      // Whatever follows the port would reach the HTTP server's own syntax.
      {"'127.0.0.1:80,0.0.0.0:81'",
       "parsing YAML: invalid metrics_listen \"127.0.0.1:80,0.0.0.0:81\": port \"80,0.0.0.0:81\" is not a number from "
       "1 to 65535"},
      {"127.0.0.1:80s",
       "parsing YAML: invalid metrics_listen \"127.0.0.1:80s\": port \"80s\" is not a number from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto cfg = Parse(Cfg("metrics_listen: " + c.value + "\n"));
    // Folds the three outcomes into one string: the error text, the listener's text, or <absent>.
    const std::string got = !cfg ? cfg.error().Message()
                            : cfg->MetricsListen ? cfg->MetricsListen->String()
                                                 : "<absent>";
    EXPECT_EQ(got, c.want);
  }
  EXPECT_THAT(ErrorOf(Cfg("metrics_listen: [127.0.0.1:9267]\n")), StartsWith("parsing YAML: "));
}

TEST(OuterVlanProtocolTest, TwoSpellingsOrNotSet) {
  // Exactly the two spellings 802.1Q and 802.1ad are accepted, case included. An absent or null
  // key leaves the protocol unset, while an empty text is refused.
  struct Case {
    std::string line;  // empty: the key is absent
    std::string want;  // "802.1Q", "802.1ad", "<not set>", or the whole error
  };
  // The shared tail of every refusal, which follows the quoted value.
  const std::string refusal = "\": expected \"802.1Q\" or \"802.1ad\"";
  const Case cases[] = {
      {"", "<not set>"},
      {"outer_vlan_protocol:\n", "<not set>"},
      {"outer_vlan_protocol: ~\n", "<not set>"},
      {"outer_vlan_protocol: 802.1Q\n", "802.1Q"},
      {"outer_vlan_protocol: '802.1ad'\n", "802.1ad"},
      {"outer_vlan_protocol: 802.1AD\n", "parsing YAML: invalid outer_vlan_protocol \"802.1AD" + refusal},
      {"outer_vlan_protocol: 802.1q\n", "parsing YAML: invalid outer_vlan_protocol \"802.1q" + refusal},
      {"outer_vlan_protocol: 0x88a8\n", "parsing YAML: invalid outer_vlan_protocol \"0x88a8" + refusal},
      {"outer_vlan_protocol: ''\n", "parsing YAML: invalid outer_vlan_protocol \"" + refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto cfg = Parse(Cfg(c.line));
    // Maps the stored EtherType back to its spelling, 0x8100 for 802.1Q and 0x88A8 for 802.1ad.
    // "?" would flag any other stored value.
    const std::string got = !cfg                       ? cfg.error().Message()
                            : !cfg->OuterVlanProtocol ? "<not set>"
                            : *cfg->OuterVlanProtocol == 0x8100 ? "802.1Q"
                            : *cfg->OuterVlanProtocol == 0x88A8 ? "802.1ad"
                                                                : "?";
    EXPECT_EQ(got, c.want);
    // Frames and links follow 802.1Q unless 802.1ad is set.
    if (cfg) {
      // When the protocol is unset, OuterTagEtherType gives 0x8100, so the not-set cases expect
      // the 802.1Q value.
      EXPECT_EQ(cfg->OuterTagEtherType(), c.want == "802.1ad" ? 0x88A8 : 0x8100);
    }
  }
  EXPECT_THAT(ErrorOf(Cfg("outer_vlan_protocol: [802.1ad]\n")), StartsWith("parsing YAML: "));
}

TEST(IndexTest, Errors) {
  struct Case {
    std::string yaml;
    bool v6;
    std::vector<std::string> want;  // any of these
  };
  const Case cases[] = {
      {"giaddr_map: {192.0.2.0/24: [custs.1]}\n", false,
       {"invalid giaddr \"192.0.2.0/24\": ParseAddr(\"192.0.2.0/24\"): unexpected character"}},
      {"giaddr_map: {2001:db8::1: [custs.1]}\n", false, {"giaddr \"2001:db8::1\" must be IPv4"}},
      {"giaddr_map: {::ffff:192.0.2.1: [custs.1]}\n", false, {"giaddr \"::ffff:192.0.2.1\" must be IPv4"}},
      {"giaddr_map_v6: {192.0.2.1: [custs.1]}\n", true, {"giaddr_v6 \"192.0.2.1\" must be IPv6"}},
      {"giaddr_map_v6: {nonsense: [custs.1]}\n", true, {"invalid giaddr_v6 \"nonsense\": ParseAddr(\"nonsense\"): unable to parse IP"}},
      {"giaddr_map: {192.0.2.1: [custs.100, custs.100]}\n", false,
       {"VLAN custs.100 is mapped to multiple giaddrs: 192.0.2.1 and 192.0.2.1"}},
      {"giaddr_map: {192.0.2.1: [custs.100], 192.0.2.2: {vlan_range: [99, 101]}}\n", false,
       {"VLAN custs.100 is mapped to multiple giaddrs: 192.0.2.1 and 192.0.2.2",
        "VLAN custs.100 is mapped to multiple giaddrs: 192.0.2.2 and 192.0.2.1"}},
      {"giaddr_map_v6: {2001:db8::1: [custs.7], 'fe80::1%eth0': [custs.7]}\n", true,
       {"VLAN custs.7 is mapped to multiple IPv6 giaddrs: 2001:db8::1 and fe80::1%eth0",
        "VLAN custs.7 is mapped to multiple IPv6 giaddrs: fe80::1%eth0 and 2001:db8::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Parse(Cfg(c.yaml));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto index = c.v6 ? cfg->GiaddrIndexV6() : cfg->GiaddrIndex();
    ASSERT_FALSE(index);
    // Passes when the message equals any one of the accepted texts.
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), index.error().Message()), c.want.end())
        << index.error().Message();
  }
}

TEST(IndexTest, OverlapIsARecordError) {
  // The overlap error carries a typed detail besides its text. Is(ErrOverlappingVlan) matches the
  // kind, and Detail<OverlappingVlanError>() gives the VLAN and both giaddrs.
  auto cfg = Parse(Cfg("giaddr_map: {192.0.2.1: [custs.5], 192.0.2.2: [custs.5]}\n"
                       "giaddr_map_v6: {2001:db8::1: [custs.5]}\n"));
  ASSERT_TRUE(cfg);
  auto v4 = cfg->GiaddrIndex();
  ASSERT_FALSE(v4);
  EXPECT_TRUE(v4.error().Is(ErrOverlappingVlan));
  const auto* o = v4.error().Detail<OverlappingVlanError>();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Vlan, 5);
  EXPECT_NE(o->Giaddr1, o->Giaddr2);
  // The same VLAN with an IPv4 and an IPv6 giaddr is fine.
  EXPECT_TRUE(cfg->GiaddrIndexV6());
}

TEST(IndexTest, FullRange) {
  // The whole range, 0 through 65535 inclusive, gives 65536 entries and stays valid at both ends.
  auto cfg = Parse(Cfg("giaddr_map: {192.0.2.1: {vlan_range: [0, 65535]}}\n"));
  ASSERT_TRUE(cfg);
  auto index = cfg->GiaddrIndex();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Size(), 65536u);
  EXPECT_EQ(index->Find(0)->String(), "192.0.2.1");
  EXPECT_EQ(index->Find(65535)->String(), "192.0.2.1");
}

TEST(LoadFromFileTest, ReadsOrExplains) {
  // mkstemp replaces the X's with a unique name and creates the file. The descriptor is closed
  // because the file is rewritten through ofstream.
  char path[] = "/tmp/tallowgate-config-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary ofstream is flushed and closed at the end of the statement, before LoadFromFile
  // reads the file.
  std::ofstream(path) << kBase << "site_id: from-file\n";
  auto cfg = LoadFromFile(path);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->SiteID, "from-file");
  unlink(path);

  // After unlink, the same path gives the missing-file error, with the system's text and an Errno
  // of ENOENT.
  auto missing = LoadFromFile(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            std::string("reading config file: open ") + path + ": No such file or directory");
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  // A directory also fails, and only the prefix is fixed for it.
  auto dir = LoadFromFile("/tmp");
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().Message(), StartsWith("reading config file: "));
}

}  // namespace
}  // namespace tallowgate::config

namespace tallowgate::config {
namespace {

// The shipped example must stay a valid file that sets every key.
TEST(ExampleFileTest, LoadsAndSetsEveryKey) {
  // TALLOWGATE_SOURCE_DIR is joined to the rest of the path by string-literal concatenation.
  auto cfg = LoadFromFile(TALLOWGATE_SOURCE_DIR "/dist/tallowgate.example.yaml");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // Each check looks for a value that differs from its default, so the example must set
  // server_ipv6, the interfaces, site_id and structured debug with categories.
  EXPECT_NE(cfg->ServerIPv6s.at(0), DHCPv6AllServers());
  EXPECT_FALSE(cfg->DownstreamInterfaces.empty());
  EXPECT_FALSE(cfg->SiteID.empty());
  ASSERT_TRUE(cfg->Debug.Structured);
  EXPECT_FALSE(cfg->Debug.Structured->Categories.empty());
  EXPECT_TRUE(cfg->GiaddrIndex());
  EXPECT_TRUE(cfg->GiaddrIndexV6());
}

}  // namespace
}  // namespace tallowgate::config
