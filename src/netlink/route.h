// Routes to customers' addresses and delegated prefixes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"
#include "netlink/mtu.h"
#include "netlink/requests.h"
#include "netlink/vlan.h"

namespace tallowgate::netlink {

class Client;  // client.h

// One route to a customer, as the reply paths ask for it.
struct RouteRequest {
  IPAddr Prefix{};                        // the address, or a delegated prefix (not masked)
  int PrefixLen = 0;                      // 0: a host route (32 or 128)
  std::optional<IPAddr> Gateway{};        // delegated prefixes: the client's address
  std::optional<IPAddr> PreferredSource{};// the giaddr of the customer VLAN, when it has one
  uint16_t Outer = 0;                     // the customer tag
  uint16_t Inner = 0;                     // 0: single-tagged
  std::string Parent{};                   // the downstream interface a missing link is made on
  MTUConfig MTU{};                        // for customer links that have to be made
  uint8_t Protocol = kProtocolBoot;       // rtm_protocol
  // RTA_EXPIRES in seconds, IPv6 only (the kernel removes the route then);
  // none: the route has no end.
  std::optional<uint32_t> Expires = std::nullopt;
};

// Installs, by replacing, a main-table route to request's prefix through
// the customer's link custs.O or custs.O.I, creating that link on Parent
// when missing (EnsureCustomerVlan, custs.O of outerVlanProtocol), and
// returns that link's index. An IPv4-mapped prefix is routed as IPv4.
// Gateway and PreferredSource are left out of the route when absent; with
// a gateway the route is on-link.
//
// EnsureCustomerVlan's failures come back unchanged, with no route sent. A
// route the kernel refuses fails naming the destination, its effective
// prefix length and the customer link; so does, before anything reaches
// the kernel, a prefix length beyond the family's width or a gateway or
// preferred source of the other family, so that a route that cannot exist
// leaves no link behind. Call from the relay's event-loop thread.
// tally, when given, learns of the customer links made on the way.
Result<int> AddRoute(Client& client, const RouteRequest& request, uint16_t outerVlanProtocol = kEtherTypeDot1Q,
                     LinkTally* tally = nullptr);

// AddRoute for a customer link whose index is known already (from a
// LinkCache): the route request alone, nothing looked up or created. Its
// errors are AddRoute's for the route.
Result<int> ReplaceCustomerRoute(Client& client, const RouteRequest& request, int linkIndex);

// A route through a customer link whose index is known (from a LinkCache).
struct KnownLinkRoute {
  const RouteRequest* Request = nullptr;  // never null
  int LinkIndex = 0;
};

// ReplaceCustomerRoute for several routes at once: their requests go to
// the kernel together and their answers are read together
// (Client::ExchangeAcks), in the order given, so that of two routes to one
// destination the later stands. Each result is ReplaceCustomerRoute's for
// its route, in order; a route that fails its checks is not sent.
std::vector<Result<int>> ReplaceCustomerRoutes(Client& client, std::span<const KnownLinkRoute> routes);

// ReplaceCustomerRoutes with its storage kept from call to call, for a
// caller that replaces routes all day long (the relay's DHCPACK path): the
// requests are built into buffers reused from batch to batch.
class RouteBatch {
 public:
  // ReplaceCustomerRoutes(client, routes), its results appended to results.
  void Replace(Client& client, std::span<const KnownLinkRoute> routes, std::vector<Result<int>>& results);

 private:
  std::vector<Message> requests_;  // the first sent_.size() are this call's
  struct Sent {
    size_t At;      // the position in results of its route
    int PrefixLen;  // its effective prefix length
  };
  std::vector<Sent> sent_;
  std::vector<Status> outcomes_;
};

// Takes a route away, but only the kernel's route to removal's destination
// that still has removal's protocol and goes out through its link (one
// request: the kernel matches both). True when it was removed, false when
// the kernel holds no such route (an operator's route, one a later lease
// moved to another link, or none at all); other refusals fail with
// "failed to remove route to %s/%d: %w".
Result<bool> RemoveRoute(Client& client, const RouteRemoval& removal);

}  // namespace tallowgate::netlink
