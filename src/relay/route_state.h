// The routes the relay installed, as a text that survives a reboot.
//
// The text is a log: a header line naming the format and its version, then
// one line per change, each a put (installed or replaced) or a removal of
// one prefix, ending in a CRC-32 of the line so that a torn or overwritten
// line reads as damaged rather than as a different route:
//
//   tallowgate-route-state 1
//   + 192.0.2.10/32 eth1 100 200 1500 1500 1767225600 - - 0c1f3a9e
//   + 2001:db8:1::/56 eth1 100 0 1500 1500 - 2001:db8::5 - 7d0e11a2
//   - 192.0.2.10/32 5b1c0d47
//
// Fields of a put: prefix/length, downstream interface, outer and inner
// VLAN, the two customer link MTUs, deadline (seconds since the epoch),
// gateway, preferred source; "-" for an absent one. Text fields escape
// bytes below "!", above "~" and "%" itself as %XX. Reading replays the
// lines in order, so the last word on each prefix wins. Pure: no I/O here
// (route_state_file.h owns the file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipaddr.h"
#include "netlink/mtu.h"
#include "packet/vlan.h"

namespace tallowgate::relay {

// The first line of every state file of this version.
inline constexpr std::string_view kRouteStateHeader = "tallowgate-route-state 1";

// One route the relay installed, with what restoring it needs.
struct RouteRecord {
  IPAddr Prefix;                          // address or prefix, IPv4 or IPv6 (the family is its own)
  int PrefixLen = 0;                      // 32 / 128 for a host route
  std::optional<IPAddr> Gateway;          // delegated prefixes (via the client's address)
  std::optional<IPAddr> PreferredSource;  // RTA_PREFSRC when the route has one
  std::string Interface;                  // the downstream interface
  packet::VlanTag Tag;                    // outer, inner (NoVlanTag when single-tagged)
  netlink::MTUConfig MTU;                 // the customer links' MTUs
  std::optional<int64_t> Deadline;        // wall clock, seconds since the epoch; none = without end
  bool operator==(const RouteRecord&) const = default;
};

struct LoadedRoutes {
  std::vector<RouteRecord> Records;  // the live set: the last word on each prefix wins; ordered by prefix
  size_t Skipped = 0;                // damaged lines/records, an unknown version, a torn tail
  size_t Lines = 0;                  // change lines read, damaged ones included (the log's length)
};

// Pure text form, versioned. Never fails: a line that does not read (bad
// field, bad checksum, no newline at the end of the text) is counted in
// Skipped and the others are replayed; a header of an unknown version skips
// every line after it; a missing header counts as one damaged record and
// the lines are read as this version. The empty text is the empty state.
LoadedRoutes ParseRouteState(std::string_view content);

// The lines of a put and of a removal, each with its newline. Prefix and
// addresses are written without zone; the prefix length is not checked
// here (a line the reader refuses is skipped there).
std::string FormatRoutePut(const RouteRecord& record);
std::string FormatRouteRemoval(const IPAddr& prefix, int prefixLen);

// The prefix as the kernel holds the route, which is how the state keys it
// (netlink/route.h): an IPv4-mapped address is IPv4, a prefix length of 0
// is a host route (32 or 128), a zone is dropped. Anything else unchanged.
void NormalizeRoutePrefix(IPAddr& prefix, int& prefixLen);

// Orders prefixes (IPv4 before IPv6, then by bytes, then by length), the
// identity of a record in the state.
struct RouteKey {
  uint8_t Family = 0;  // 4 or 6
  uint8_t PrefixLen = 0;
  IPAddr::V6Bytes Bytes{};
  static RouteKey Of(const IPAddr& prefix, int prefixLen);
  auto operator<=>(const RouteKey&) const = default;
};

}  // namespace tallowgate::relay
