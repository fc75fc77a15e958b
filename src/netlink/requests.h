// rtnetlink request messages and the link answer, as bytes.
//
// Every builder is a pure function: it lays out one complete netlink message
// (header, family header, attributes in a fixed order) with the given
// sequence number and sends nothing. The client (client.h) sends them. The
// port id in each header is 0: the kernel fills in the sender.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"
#include "base/vlan_protocol.h"
#include "netlink/link.h"

namespace tallowgate::netlink {

using Message = std::vector<uint8_t>;

// RTM_GETLINK (NLM_F_REQUEST | NLM_F_ACK) for the link called name:
// IFLA_EXT_MASK = RTEXT_FILTER_VF, then IFLA_IFNAME with its NUL.
Message GetLinkByNameRequest(uint32_t seq, std::string_view name);

// RTM_GETLINK for the link with this index: ifi_index set, IFLA_EXT_MASK only.
Message GetLinkByIndexRequest(uint32_t seq, int index);

// RTM_GETLINK (NLM_F_REQUEST | NLM_F_DUMP) for every link: an ifinfomsg of
// family AF_UNSPEC and nothing else.
Message DumpLinksRequest(uint32_t seq);

// RTM_NEWLINK (NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL) for a
// VLAN link, created down: IFLA_LINK, IFLA_IFNAME, IFLA_MTU (only when
// mtu > 0), IFLA_TXQLEN = 0, IFLA_LINKINFO { IFLA_INFO_KIND "vlan",
// IFLA_INFO_DATA { IFLA_VLAN_ID, IFLA_VLAN_FLAGS 0/0, IFLA_VLAN_PROTOCOL } }.
// IFLA_VLAN_PROTOCOL (the EtherType, in network order) is sent only for a
// protocol other than 802.1Q, the kernel's default, so an 802.1Q link is
// asked for without it.
Message NewVlanRequest(uint32_t seq, int parentIndex, std::string_view name, uint16_t vlanId, int mtu,
                       uint16_t protocol = kEtherTypeDot1Q);

// RTM_NEWLINK (NLM_F_REQUEST | NLM_F_ACK) setting IFF_UP on the link.
Message LinkUpRequest(uint32_t seq, int index);

// rtnetlink's "boot" protocol (RTPROT_BOOT): the protocol of the relay's
// routes unless the configuration gives it one of its own.
inline constexpr uint8_t kProtocolBoot = 3;

// The route AddRoute installs, before it is laid out as bytes.
struct RouteSpec {
  IPAddr Destination{};      // IPv4, IPv4-mapped IPv6 (sent as IPv4) or IPv6
  int PrefixLen = 0;         // 0: host route (32 or 128)
  IPAddr Gateway{};          // absent: directly attached
  IPAddr PreferredSource{};  // absent: none
  int OutputIndex = 0;       // the output link's index (RTA_OIF)
  uint8_t Protocol = kProtocolBoot;
  // RTA_EXPIRES in seconds: the IPv6 stack removes the route then, and a
  // replace sets the new value. Absent: no end. IPv4 routes have none.
  std::optional<uint32_t> Expires = std::nullopt;
};

// A route to take away: the kernel removes its main-table route to
// Destination/PrefixLen only when that route has Protocol and goes out
// through OutputIndex (rtm_protocol and RTA_OIF of an RTM_DELROUTE are
// matched, not ignored), and answers ESRCH otherwise.
struct RouteRemoval {
  IPAddr Destination;  // as in RouteSpec
  int PrefixLen = 0;   // 0: host route
  uint8_t Protocol = kProtocolBoot;
  int OutputIndex = 0;
};

// The family and effective prefix length of route's destination, or an error
// when the destination is absent, the prefix length lies outside 0..width,
// the gateway or preferred source is of the other family (an IPv4-mapped
// address counts as IPv4 everywhere), or an IPv4 route has an expiry.
struct RouteShape {
  uint8_t Family = 0;  // AF_INET or AF_INET6
  int PrefixLen = 0;   // effective: never 0
};
Result<RouteShape> CheckRoute(const RouteSpec& route);

// RTM_NEWROUTE (NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE):
// main table, route.Protocol, universe scope, unicast; RTNH_F_ONLINK only
// with a gateway (the kernel refuses an on-link IPv4 route without one).
// Attributes: RTA_DST (4 or 16 bytes, unmasked), RTA_PREFSRC if given,
// RTA_GATEWAY if given, RTA_OIF, RTA_EXPIRES if given. Fails as CheckRoute
// does.
Result<Message> ReplaceRouteRequest(uint32_t seq, const RouteSpec& route);
// The same request written into out (its storage reused), which is left
// empty on failure.
Status ReplaceRouteRequestInto(uint32_t seq, const RouteSpec& route, Message& out);

// RTM_DELROUTE (NLM_F_REQUEST | NLM_F_ACK): main table, removal.Protocol,
// scope RT_SCOPE_NOWHERE (any scope matches), unicast; RTA_DST, RTA_OIF.
// Fails when the destination is absent or the prefix length out of range.
Result<Message> DeleteRouteRequest(uint32_t seq, const RouteRemoval& removal);

// The link described by an RTM_NEWLINK answer. ParentIndex is IFLA_LINK,
// or 0 when the answer has none or names a parent in another namespace
// (IFLA_LINK_NETNSID present: that index means nothing here). VlanProtocol
// is IFLA_VLAN_PROTOCOL of a link of kind "vlan", 0 for any other link.
Result<Link> ParseLinkMessage(const Message& message);

}  // namespace tallowgate::netlink
