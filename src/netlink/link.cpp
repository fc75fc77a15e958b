/*
 * Looks links up through the given client and turns each failure into an error that names the
 * link. The root walk alternates a lookup by name with one by parent index until it reaches a link
 * without a parent.
 */
#include "netlink/link.h"

#include <set>

#include <fmt/format.h>

#include "base/quote.h"
#include "netlink/client.h"
#include "netlink/rtnl.h"

namespace tallowgate::netlink {

Result<std::optional<Link>> LinkByName(Client& client, std::string_view name) {
  auto link = GetLinkByName(client, name);
  if (link) return std::optional<Link>(std::move(*link));
  // A not-found error becomes an empty optional, so a caller can tell absence from a failed lookup
  // by the value rather than by the error.
  if (IsLinkNotFound(link.error())) return std::optional<Link>();
  return WrapErr(link, fmt::format("failed to get link {}", Quote(name)));
}

Result<Link> LinkByNameOrError(Client& client, std::string_view name) {
  auto link = GetLinkByName(client, name);
  if (!link) return WrapErr(link, fmt::format("interface {} not found", Quote(name)));
  return link;
}

Result<std::string> GetRootParentInterface(Client& client, std::string_view name) {
  std::string current(name);
  std::set<int> seen;
  for (;;) {
    auto link = GetLinkByName(client, current);
    if (!link) return WrapErr(link, fmt::format("interface {} not found", Quote(current)));
    // Parent indexes can form a ring (the two ends of a veth pair in one
    // namespace name each other); the walk ends there instead of circling.
    if (!seen.insert(link->Index).second)
      return Fail(fmt::format("interface {}: parent chain loops back to {}", Quote(name), Quote(current)));
    if (link->ParentIndex == 0) return current;
    // Each step costs two requests. For custs.100.200 -> custs.100 -> eth1 it asks by name for
    // custs.100.200, by index for custs.100, by name for custs.100, by index for eth1, and by name
    // for eth1, which has no parent.
    auto parent = GetLinkByIndex(client, link->ParentIndex);
    if (!parent)
      return WrapErr(parent, fmt::format("parent index {} not found for {}", link->ParentIndex, Quote(current)));
    current = parent->Name;
  }
}

}  // namespace tallowgate::netlink
