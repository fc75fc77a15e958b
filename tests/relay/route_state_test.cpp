/*
 * Tests the text form of the route state: FormatRoutePut and FormatRouteRemoval each yield one
 * newline-ended line, and ParseRouteState replays a header and such lines into the records still
 * held, counting every unreadable line in Skipped. Text builds a file body by putting
 * kRouteStateHeader in front of ready-made lines. The round-trip test checks that each field
 * survives formatting and parsing. The last-word test checks replay order and keying. The damage
 * test pairs each kind of corruption with how many records survive it and how many lines are
 * skipped.
 */
#include "relay/route_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowgate::relay {
namespace {

IPAddr Addr(const char* text) { return *IPAddr::Parse(text); }

// A /32 host record on eth1 with tag 100.200 and MTUs 1500/1496; the deadline may be passed as
// nullopt or negative to exercise those encodings.
RouteRecord Host4(const char* addr, std::optional<int64_t> deadline = 1767225600) {
  RouteRecord r;
  r.Prefix = Addr(addr);
  r.PrefixLen = 32;
  r.Interface = "eth1";
  r.Tag = {100, 200};
  r.MTU = {1500, 1496};
  r.Deadline = deadline;
  return r;
}

// Sets every optional field in one record: a gateway and a preferred source, no deadline,
// NoVlanTag as the inner tag, a second MTU of 0, and an interface name with a space and a percent
// sign.
RouteRecord Delegated() {
  RouteRecord r;
  r.Prefix = Addr("2001:db8:100::");
  r.PrefixLen = 56;
  r.Gateway = Addr("2001:db8::5");
  r.PreferredSource = Addr("2001:db8::1");
  r.Interface = "eth 2%x";  // a name no kernel allows, still a round trip
  r.Tag = {4095, packet::NoVlanTag};
  r.MTU = {9000, 0};
  r.Deadline = std::nullopt;
  return r;
}

// Each line must already end in a newline; they are joined unchanged after the header line.
std::string Text(const std::vector<std::string>& lines) {
  std::string out = std::string(kRouteStateHeader) + "\n";
  for (const std::string& line : lines) out += line;
  return out;
}

TEST(RouteStateTest, RecordsRoundTrip) {
  RouteRecord withSource = Host4("192.0.2.10", -5);
  withSource.PreferredSource = Addr("192.0.2.1");
  RouteRecord mapped = Host4("198.51.100.1");
  mapped.Prefix = Addr("::ffff:198.51.100.1");  // stays IPv6, and a prefix of its own
  mapped.PrefixLen = 128;
  const std::vector<RouteRecord> records = {Host4("192.0.2.10"), Delegated(), withSource, mapped};
  for (const RouteRecord& record : records) {
    const std::string line = FormatRoutePut(record);
    EXPECT_EQ(line.back(), '\n');
    // Exactly one newline per record, so no field, not even the odd interface name, can split a
    // record across lines.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    const LoadedRoutes loaded = ParseRouteState(Text({line}));
    EXPECT_EQ(loaded.Skipped, 0u) << line;
    ASSERT_EQ(loaded.Records.size(), 1u) << line;
    EXPECT_EQ(loaded.Records[0], record) << line;
  }
  // The space and percent in the interface come out as %20 and %25, keeping the line
  // space-separated, and NoVlanTag is written as 0.
  EXPECT_EQ(FormatRoutePut(Delegated()).substr(0, 49), "+ 2001:db8:100::/56 eth%202%25x 4095 0 9000 0 - 2");
}

TEST(RouteStateTest, LastWordOnEachPrefixWins) {
  RouteRecord renewed = Host4("192.0.2.10", 1767229200);
  RouteRecord other = Host4("192.0.2.10");
  // Keys are prefix plus length, so this /31 is a separate entry and survives the later removal of
  // other prefixes.
  other.PrefixLen = 31;  // another prefix, not another word on the /32
  const LoadedRoutes loaded = ParseRouteState(Text({
      FormatRoutePut(Host4("192.0.2.10")),
      FormatRoutePut(Host4("192.0.2.11")),
      FormatRoutePut(Delegated()),
      FormatRoutePut(other),
      FormatRoutePut(renewed),
      FormatRouteRemoval(Addr("192.0.2.11"), 32),
      FormatRouteRemoval(Addr("192.0.2.99"), 32),  // never held
      FormatRouteRemoval(Addr("2001:db8:100::"), 56),
      FormatRoutePut(Delegated()),
  }));
  EXPECT_EQ(loaded.Skipped, 0u);
  // Lines counts every record line read, including the removal of a prefix never held, but not the
  // header: nine here.
  EXPECT_EQ(loaded.Lines, 9u);
  // Ordered by prefix: IPv4 first.
  EXPECT_EQ(loaded.Records, (std::vector<RouteRecord>{other, renewed, Delegated()}));
}

// Whatever a crash, a full disk or a hand edit leaves, the lines that read
// are kept and every other one is counted.
TEST(RouteStateTest, DamageIsSkippedAndCounted) {
  const std::string a = FormatRoutePut(Host4("192.0.2.10"));
  const std::string b = FormatRoutePut(Host4("192.0.2.11"));
  const std::string header = std::string(kRouteStateHeader) + "\n";
  std::string flipped = a;
  // A single changed character leaves the line well formed, so only the checksum rejects it.
  flipped[3] = '3';  // 193.0.2.10: the checksum no longer matches
  // Lines the writer seals but the reader refuses: their checksums hold.
  RouteRecord tooLong4 = Host4("192.0.2.12");
  // 33 bits for IPv4 and 129 for IPv6 go past the family's length; an empty interface is refused
  // as well.
  tooLong4.PrefixLen = 33;
  RouteRecord tooLong6 = Delegated();
  tooLong6.PrefixLen = 129;
  RouteRecord noInterface = Host4("192.0.2.13");
  noInterface.Interface = "";
  struct Case {
    std::string name, content;
    size_t records, skipped;
  };
  // Worked counts: in "torn tail", a loads and the 20-character stub of b is one skip; "no header"
  // still loads both lines but counts the missing header as one skip; "unknown version" loads
  // nothing and skips both lines; the 512 zeros with their newline form one skipped line, and b
  // after them still loads.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"header only", header, 0, 0},
      {"torn tail", header + a + b.substr(0, 20), 1, 1},
      {"torn header", header.substr(0, 10), 0, 1},
      {"truncated at a line end", header + a, 1, 0},
      {"checksum mismatch", header + flipped + b, 1, 1},
      {"fields out of range under a good checksum",
       header + FormatRoutePut(tooLong4) + FormatRoutePut(tooLong6) + FormatRoutePut(noInterface) +
           FormatRouteRemoval(Addr("192.0.2.10"), -1) + a,
       1, 4},
      {"zeros after a crash", header + a + std::string(512, '\0') + "\n" + b, 2, 1},
      {"garbage line", header + "hello\n" + a, 1, 1},
      {"empty line", header + "\n" + a, 1, 1},
      {"no header", a + b, 2, 1},
      {"unknown version", "tallowgate-route-state 2\n" + a + b, 0, 2},
      {"a removal with a bad checksum", header + a + "- 192.0.2.10/32 00000000\n", 1, 1},
      {"no checksum", header + a + "- 192.0.2.10/32\n", 1, 1},
  };
  for (const Case& c : cases) {
    const LoadedRoutes loaded = ParseRouteState(c.content);
    EXPECT_EQ(loaded.Records.size(), c.records) << c.name;
    EXPECT_EQ(loaded.Skipped, c.skipped) << c.name;
  }
}

}  // namespace
}  // namespace tallowgate::relay
