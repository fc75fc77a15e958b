// Routes to customers' addresses and delegated prefixes.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/ipaddr.h"
#include "netlink/mtu.h"
#include "netlink/vlan.h"

namespace tallowgate::netlink {

class Client;  // client.h

// Installs, by replacing, a main-table route to address/prefixLen through
// the customer's link custs.O or custs.O.I, creating that link on parent
// when missing (EnsureCustomerVlan, custs.O of outerVlanProtocol).
// prefixLen 0 means a host route (32 or 128). An IPv4-mapped address is routed as IPv4. gateway and
// preferredSource are left out of the route when absent; with a gateway the
// route is on-link. The relay never removes the route.
//
// EnsureCustomerVlan's failures come back unchanged, with no route sent. A
// route the kernel refuses fails naming the destination, its effective
// prefix length and the customer link; so does, before anything reaches
// the kernel, a prefix length beyond the family's width or a gateway or
// preferred source of the other family, so that a route that cannot exist
// leaves no link behind. Call from the relay's event-loop thread.
// tally, when given, learns of the customer links made on the way.
Status AddRoute(Client& client, const IPAddr& address, int prefixLen, const IPAddr& gateway, const IPAddr& preferredSource,
                uint16_t outer, uint16_t inner, std::string_view parent, const MTUConfig& mtu,
                uint16_t outerVlanProtocol = kEtherTypeDot1Q, LinkTally* tally = nullptr);

// AddRoute for a customer link whose index is known already (from a
// LinkCache): the route request alone, nothing looked up or created. Its
// errors are AddRoute's for the route.
Status ReplaceCustomerRoute(Client& client, const IPAddr& address, int prefixLen, const IPAddr& gateway,
                            const IPAddr& preferredSource, uint16_t outer, uint16_t inner, int linkIndex);

}  // namespace tallowgate::netlink
