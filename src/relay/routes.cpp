// The routes over time: their deadlines, their end, and a client's RELEASE.
#include <fmt/format.h>

#include "base/customer_link.h"
#include "log/log.h"
#include "relay/relay.h"

namespace tallowgate::relay {
namespace {

bool IsV4(const IPAddr& prefix) { return prefix.Is4() || prefix.Is4In6(); }

// "10.1.2.3/32", "2001:db8:1200::/40": the destination as the kernel keys it.
std::string PrefixText(const IPAddr& prefix, int prefixLen) {
  const bool v4 = IsV4(prefix);
  return fmt::format("{}/{}", prefix.Unmap().WithoutZone().String(), prefixLen == 0 ? (v4 ? 32 : 128) : prefixLen);
}

}  // namespace

std::chrono::steady_clock::time_point Relay::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> Relay::NextTimer() const { return routes_.NextDeadline(); }

void Relay::RunTimers() {
  const auto next = routes_.NextDeadline();
  if (!next) return;
  const auto now = Now();
  if (*next > now) return;
  for (const HeldRoute& route : routes_.TakeDue(now)) ExpireRoute(route);
}

void Relay::RouteInstalled(const netlink::RouteRequest& request, int linkIndex,
                           std::optional<std::chrono::seconds> lifetime) {
  if (!policy_.Expire) return;
  std::optional<RouteBook::TimePoint> deadline;
  if (lifetime) {
    deadline = Now() + *lifetime + policy_.Grace;
  } else {
    log::AtDebug()
        .Str("prefix", PrefixText(request.Prefix, request.PrefixLen))
        .Str("link", CustomerLinkName(request.Outer, request.Inner))
        .Msg("Lease without end, route kept until replaced or released");
  }
  routes_.Put({request, linkIndex, deadline});
}

void Relay::ExpireRoute(const HeldRoute& route) {
  const netlink::RouteRequest& request = route.Request;
  const std::string prefix = PrefixText(request.Prefix, request.PrefixLen);
  const std::string link = CustomerLinkName(request.Outer, request.Inner);
  // IPv4 routes have no expiry in the kernel. The route goes only if it is
  // still the relay's and still on the link it was installed on: the
  // operator, or a later lease on another link, may have taken it over.
  if (IsV4(request.Prefix)) {
    auto removed = kernel_.RemoveRoute({request.Prefix, request.PrefixLen, request.Protocol, route.LinkIndex});
    if (!removed) {
      log::AtError(limits_).Err(removed.error()).Str("prefix", prefix).Str("link", link).Msg("Failed to remove route");
      return;
    }
    if (!*removed) {
      log::AtDebug().Str("prefix", prefix).Str("link", link).Msg("Expired route is no longer the relay's, left alone");
      return;
    }
  }
  log::AtInfo().Str("prefix", prefix).Str("link", link).Msg("Route expired");
}

void Relay::ReleaseRoute(const IPAddr& prefix, int prefixLen, const packet::VlanTag& tag, const std::string& iface) {
  const std::string link = CustomerLinkName(tag.Outer, tag.Inner);
  const std::string text = PrefixText(prefix, prefixLen);
  // Only this customer's own link on the interface the message came in on
  // counts: a client naming another customer's address removes nothing.
  auto index = kernel_.CustomerLinkOn(tag.Outer, tag.Inner, iface);
  if (!index) {
    log::AtError(limits_).Err(index.error()).Str("link", link).Msg("Failed to look up customer link");
    return;
  }
  if (!*index) {
    log::AtDebug().Str("prefix", text).Str("link", link).Str("interface", iface).Msg("Released address has no route of this customer");
    return;
  }
  auto removed = kernel_.RemoveRoute({prefix, prefixLen, policy_.Protocol, **index});
  if (!removed) {
    log::AtError(limits_).Err(removed.error()).Str("prefix", text).Str("link", link).Msg("Failed to remove route");
    return;
  }
  if (!*removed) {
    log::AtDebug().Str("prefix", text).Str("link", link).Str("interface", iface).Msg("Released address has no route of this customer");
    return;
  }
  routes_.Take(prefix, prefixLen);
  log::AtInfo().Str("prefix", text).Str("link", link).Msg("Route released");
}

}  // namespace tallowgate::relay
