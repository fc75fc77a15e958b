// Listing the kernel's routes of one protocol: the relay's own, told from
// an administrator's by the rtnetlink protocol number they carry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"
#include "netlink/requests.h"

namespace tallowgate::netlink {

class Client;  // client.h

struct KernelRoute {
  IPAddr Prefix;  // unmasked as the kernel holds it; 0.0.0.0 or :: for a default route
  int PrefixLen = 0;
  int OutputIndex = 0;  // RTA_OIF; 0 for a route without one (multipath, blackhole)
  uint8_t Protocol = 0;
  std::optional<IPAddr> Gateway;
  bool operator==(const KernelRoute&) const = default;
};

// Every main-table unicast route of both families with this protocol (one
// dump per family, IPv4 first). A dump the kernel marks interrupted (the
// table changed while it was read) is taken again, a few times. Errors:
// "dumping IPv4 routes: ..." / "dumping IPv6 routes: ...". Needs no
// privilege. Call from one thread per client.
Result<std::vector<KernelRoute>> DumpRoutes(Client& client, uint8_t protocol);

// RTM_GETROUTE (NLM_F_REQUEST | NLM_F_DUMP) of one family (AF_INET or
// AF_INET6): an rtmsg of that family, every other field 0, no attribute.
// The kernel answers with every route of the family, all tables; the
// filter is DumpRoutes's.
Message DumpRoutesRequest(uint32_t seq, uint8_t family);

// The route of one RTM_NEWROUTE message when it is a main-table unicast
// route of this protocol; nullopt for any other message, route or damage.
std::optional<KernelRoute> ParseRouteMessage(const Message& message, uint8_t protocol);

// Whether a datagram of rtnetlink notifications (links, addresses, rules,
// nexthops, routes) may change the route or the source address the kernel
// chooses towards one of the addresses, all of one family: every
// notification may, but for a route of that family (RTM_NEWROUTE,
// RTM_DELROUTE) whose destination holds none of them. A damaged datagram
// counts as a change.
bool ChangesWayTo(std::span<const uint8_t> notifications, std::span<const IPAddr> addresses);

}  // namespace tallowgate::netlink
