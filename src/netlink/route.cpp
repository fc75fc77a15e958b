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
Result<int> InstallRoute(Client& client, const RouteRequest& request, Ensure ensure) {
  RouteSpec route{request.Prefix, request.PrefixLen, request.Gateway.value_or(IPAddr()),
                  request.PreferredSource.value_or(IPAddr()), 0};
  auto refused = [&](const Error& cause, int effectiveLen) {
    // An IPv4-mapped destination is an IPv4 route and reads as one.
    return Fail(cause.Wrap(fmt::format("failed to add route to {}/{} via {}",
                                       request.Prefix.Unmap().WithoutZone().String(), effectiveLen,
                                       CustomerLinkName(request.Outer, request.Inner))));
  };

  // Checked before the customer link is made, so that a route that cannot
  // exist leaves no trace in the kernel.
  auto shape = CheckRoute(route);
  if (!shape) return refused(shape.error(), request.PrefixLen);

  auto index = ensure();
  if (!index) return std::unexpected(index.error());
  route.OutputIndex = *index;

  if (auto replaced = ReplaceRoute(client, route); !replaced) return refused(replaced.error(), shape->PrefixLen);
  return *index;
}

}  // namespace

Result<int> AddRoute(Client& client, const RouteRequest& request, LinkTally* tally) {
  return InstallRoute(client, request, [&] {
    return EnsureCustomerVlan(client, request.Parent, request.Outer, request.Inner, request.MTU, tally);
  });
}

Result<int> ReplaceCustomerRoute(Client& client, const RouteRequest& request, int linkIndex) {
  return InstallRoute(client, request, [&] { return Result<int>(linkIndex); });
}

}  // namespace tallowgate::netlink
