/*
 * Turns a RouteRequest into a kernel route through a customer link and removes such routes.
 * AddRoute and ReplaceCustomerRoute share InstallRoute: it builds a RouteSpec, runs CheckRoute,
 * gets the output link index from a callback (EnsureCustomerVlan or an index already known), then
 * calls ReplaceRoute. Check and kernel errors are wrapped by Refused, which names the destination,
 * prefix length and customer link. RouteBatch does the same for many routes with one
 * ExchangeAcksInto call, keeping requests_, sent_ and outcomes_ between calls. RemoveRoute sends
 * one delete and reads ESRCH as false.
 */
#include "netlink/route.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/customer_link.h"
#include "netlink/client.h"
#include "netlink/rtnl.h"
#include "netlink/vlan.h"

namespace tallowgate::netlink {

namespace {

// The route of request, its output link not yet set.
RouteSpec SpecOf(const RouteRequest& request) {
  // OutputIndex stays 0 here; callers set it once the link is known, and an absent gateway or
  // source becomes an empty IPAddr.
  return RouteSpec{.Destination = request.Prefix,
                   .PrefixLen = request.PrefixLen,
                   .Gateway = request.Gateway.value_or(IPAddr()),
                   .PreferredSource = request.PreferredSource.value_or(IPAddr()),
                   .Protocol = request.Protocol,
                   .Expires = request.Expires};
}

// A route that cannot be or was not installed, named.
std::unexpected<Error> Refused(const RouteRequest& request, const Error& cause, int effectiveLen) {
  // An IPv4-mapped destination is an IPv4 route and reads as one.
  return Fail(cause.Wrap(fmt::format("failed to add route to {}/{} via {}",
                                     request.Prefix.Unmap().WithoutZone().String(), effectiveLen,
                                     CustomerLinkName(request.Outer, request.Inner))));
}

// The route through the link whose index ensure() returns (finding or
// making the customer link) once the route has passed its checks.
template <typename Ensure>
Result<int> InstallRoute(Client& client, const RouteRequest& request, Ensure ensure) {
  RouteSpec route = SpecOf(request);
  // Checked before the customer link is made, so that a route that cannot
  // exist leaves no trace in the kernel.
  auto shape = CheckRoute(route);
  // No shape exists yet, so the message shows the requested length, which may still be 0.
  if (!shape) return Refused(request, shape.error(), request.PrefixLen);

  auto index = ensure();
  // EnsureCustomerVlan's error passes through unwrapped, and no route request is built.
  if (!index) return std::unexpected(index.error());
  route.OutputIndex = *index;

  // The effective length is named here, so an IPv4 host route requested with PrefixLen 0 reads as
  // /32.
  if (auto replaced = ReplaceRoute(client, route); !replaced) return Refused(request, replaced.error(), shape->PrefixLen);
  return *index;
}

}  // namespace

Result<int> AddRoute(Client& client, const RouteRequest& request, uint16_t outerVlanProtocol, LinkTally* tally) {
  // The lambda captures by reference and runs only inside InstallRoute, after CheckRoute passes.
  return InstallRoute(client, request, [&] {
    return EnsureCustomerVlan(client, request.Parent, request.Outer, request.Inner, request.MTU, outerVlanProtocol,
                              tally);
  });
}

Result<int> ReplaceCustomerRoute(Client& client, const RouteRequest& request, int linkIndex) {
  return InstallRoute(client, request, [&] { return Result<int>(linkIndex); });
}

std::vector<Result<int>> ReplaceCustomerRoutes(Client& client, std::span<const KnownLinkRoute> routes) {
  std::vector<Result<int>> results;
  results.reserve(routes.size());
  // A fresh batch is used, so no buffers carry over between calls to this function.
  RouteBatch().Replace(client, routes, results);
  return results;
}

void RouteBatch::Replace(Client& client, std::span<const KnownLinkRoute> routes, std::vector<Result<int>>& results) {
  // results may already hold the caller's entries; first maps a result position back to its route.
  const size_t first = results.size();
  sent_.clear();
  for (const KnownLinkRoute& known : routes) {
    RouteSpec route = SpecOf(*known.Request);
    route.OutputIndex = known.LinkIndex;
    auto shape = CheckRoute(route);
    if (!shape) {
      results.push_back(Refused(*known.Request, shape.error(), known.Request->PrefixLen));
      continue;
    }
    // requests_ is never cleared, so its buffers keep their storage; one is added only when none
    // is spare.
    if (requests_.size() <= sent_.size()) requests_.emplace_back();
    // A failed build pushes nothing onto sent_, so the next route reuses the same slot.
    if (auto built = ReplaceRouteRequestInto(client.NextSeq(), route, requests_[sent_.size()]); !built) {
      results.push_back(Refused(*known.Request, built.error(), shape->PrefixLen));
      continue;
    }
    // Recorded as success for now; the kernel's answer below may overwrite it.
    results.push_back(known.LinkIndex);
    sent_.push_back({results.size() - 1, shape->PrefixLen});
  }
  // Every route failed its checks, so nothing is exchanged.
  if (sent_.empty()) return;
  outcomes_.clear();
  client.ExchangeAcksInto(std::span(requests_.data(), sent_.size()), outcomes_);
  for (size_t i = 0; i < sent_.size(); ++i) {
    const size_t at = sent_[i].At;
    // With 2 earlier results and 3 routes, the middle one refused: routes 0 and 2 sit at results 2
    // and 4, and 4 - 2 picks routes[2].
    const RouteRequest& request = *routes[at - first].Request;
    // Fewer answers than requests: each unanswered route fails.
    if (i >= outcomes_.size())
      results[at] = Refused(request, Error("no netlink answer"), sent_[i].PrefixLen);
    else if (!outcomes_[i])
      results[at] = Refused(request, outcomes_[i].error(), sent_[i].PrefixLen);
  }
}

Result<bool> RemoveRoute(Client& client, const RouteRemoval& removal) {
  auto removed = DeleteRoute(client, removal);
  if (removed) return true;
  // ESRCH means no route matched the destination, protocol and link.
  if (removed.error().IsBareErrno(ESRCH)) return false;
  // The message shows an IPv4-mapped destination as IPv4, with the effective length (0 reads as 32
  // or 128).
  const int width = removal.Destination.Is4() || removal.Destination.Is4In6() ? 32 : 128;
  return Fail(removed.error().Wrap(fmt::format("failed to remove route to {}/{}",
                                               removal.Destination.Unmap().WithoutZone().String(),
                                               removal.PrefixLen == 0 ? width : removal.PrefixLen)));
}

}  // namespace tallowgate::netlink
