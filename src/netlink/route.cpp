#include "netlink/route.h"

#include <fmt/format.h>

#include "base/customer_link.h"
#include "netlink/client.h"
#include "netlink/rtnl.h"
#include "netlink/vlan.h"

namespace tallowgate::netlink {

namespace {

// The route through the link whose index ensure() returns (finding or
// making the customer link) once the route has passed its checks.
template <typename Ensure>
Status InstallRoute(Client& client, const IPAddr& address, int prefixLen, const IPAddr& gateway,
                    const IPAddr& preferredSource, uint16_t outer, uint16_t inner, Ensure ensure) {
  RouteSpec route{address, prefixLen, gateway, preferredSource, 0};
  auto refused = [&](const Error& cause, int effectiveLen) {
    // An IPv4-mapped destination is an IPv4 route and reads as one.
    return Fail(cause.Wrap(fmt::format("failed to add route to {}/{} via {}", address.Unmap().WithoutZone().String(),
                                       effectiveLen, CustomerLinkName(outer, inner))));
  };

  // Checked before the customer link is made, so that a route that cannot
  // exist leaves no trace in the kernel.
  auto shape = CheckRoute(route);
  if (!shape) return refused(shape.error(), prefixLen);

  auto index = ensure();
  if (!index) return std::unexpected(index.error());
  route.OutputIndex = *index;

  if (auto replaced = ReplaceRoute(client, route); !replaced) return refused(replaced.error(), shape->PrefixLen);
  return {};
}

}  // namespace

Status AddRoute(Client& client, const IPAddr& address, int prefixLen, const IPAddr& gateway, const IPAddr& preferredSource,
                uint16_t outer, uint16_t inner, std::string_view parent, const MTUConfig& mtu,
                uint16_t outerVlanProtocol, LinkTally* tally) {
  return InstallRoute(client, address, prefixLen, gateway, preferredSource, outer, inner,
                      [&] { return EnsureCustomerVlan(client, parent, outer, inner, mtu, outerVlanProtocol, tally); });
}

Status ReplaceCustomerRoute(Client& client, const IPAddr& address, int prefixLen, const IPAddr& gateway,
                            const IPAddr& preferredSource, uint16_t outer, uint16_t inner, int linkIndex) {
  return InstallRoute(client, address, prefixLen, gateway, preferredSource, outer, inner,
                      [&] { return Result<int>(linkIndex); });
}

}  // namespace tallowgate::netlink
