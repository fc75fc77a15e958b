#include "netlink/vlan.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/customer_link.h"
#include "log/log.h"
#include "netlink/client.h"
#include "netlink/rtnl.h"

namespace tallowgate::netlink {

namespace {

// A reused link that is down carries no traffic, and a route through it
// would be dead on arrival: bring it up, or fail so that no route is
// reported as installed.
Status BringUp(Client& client, Link& link) {
  if (link.Up) return {};
  if (auto up = SetLinkUp(client, link.Index); !up) return WrapErr(up, fmt::format("failed to bring up {}", link.Name));
  link.Up = true;
  return {};
}

}  // namespace

Result<Link> EnsureVlan(Client& client, int parentIndex, std::string_view name, uint16_t vlanId, int mtu,
                        uint16_t protocol, LinkTally* tally) {
  auto existing = LinkByName(client, name);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    if (auto up = BringUp(client, **existing); !up) return std::unexpected(up.error());
    return std::move(**existing);
  }

  if (auto created = CreateVlanLink(client, parentIndex, name, vlanId, mtu, protocol); !created) {
    // Only the kernel's own EEXIST: another process made the name between
    // our lookup and the create, or the VLAN id is taken on the parent.
    if (!created.error().IsBareErrno(EEXIST)) {
      if (tally) ++tally->Failed;
      return WrapErr(created, fmt::format("failed to create VLAN interface {}", name));
    }
    auto again = LinkByName(client, name);
    if (!again) return std::unexpected(again.error());
    if (!*again) return Fail(fmt::format("VLAN interface {} disappeared after EEXIST", name));
    if (auto up = BringUp(client, **again); !up) return std::unexpected(up.error());
    return std::move(**again);
  }

  if (tally) ++tally->Created;
  // The create answer carries no index: learn it by name, as part of the
  // create.
  auto made = GetLinkByName(client, name);
  if (!made) return WrapErr(made, fmt::format("failed to create VLAN interface {}", name));
  if (auto up = SetLinkUp(client, made->Index); !up)
    return WrapErr(up, fmt::format("failed to bring up {}", name));
  auto found = LinkByName(client, name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return Fail(fmt::format("VLAN interface {} disappeared after creation", name));
  return std::move(**found);
}

Result<Link> CreateCustomerVlan(Client& client, std::string_view parent, uint16_t outer, uint16_t inner, const MTUConfig& mtu,
                                uint16_t outerVlanProtocol, LinkTally* tally) {
  log::AtInfo().Str("interface", CustomerLinkName(outer, inner)).Str("parent", parent).Msg(
      "Creating a new VLAN interface");
  auto parentLink = LinkByNameOrError(client, parent);
  if (!parentLink) return std::unexpected(parentLink.error());

  const std::string outerName = CustomerLinkName(outer, 0);
  auto outerLink = EnsureVlan(client, parentLink->Index, outerName, outer, mtu.CustIfMTU, outerVlanProtocol, tally);
  if (!outerLink) return WrapErr(outerLink, fmt::format("failed to create outer VLAN {}", outerName));
  if (inner == 0) return outerLink;

  const std::string innerName = CustomerLinkName(outer, inner);
  auto innerLink = EnsureVlan(client, outerLink->Index, innerName, inner, mtu.CustClientIfMTU, kEtherTypeDot1Q, tally);
  if (!innerLink) return WrapErr(innerLink, fmt::format("failed to create inner VLAN {}", innerName));
  return innerLink;
}

Result<int> EnsureCustomerVlan(Client& client, std::string_view parent, uint16_t outer, uint16_t inner, const MTUConfig& mtu,
                               uint16_t outerVlanProtocol, LinkTally* tally) {
  auto existing = LinkByName(client, CustomerLinkName(outer, inner));
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    if (!(*existing)->Up && inner != 0) {
      // The kernel opens a VLAN link only over a lower link that is up
      // (ENETDOWN otherwise), and downing custs.O downs every custs.O.I on
      // it: the outer link comes up first.
      auto outerLink = LinkByName(client, CustomerLinkName(outer, 0));
      if (!outerLink) return std::unexpected(outerLink.error());
      if (*outerLink)
        if (auto up = BringUp(client, **outerLink); !up) return std::unexpected(up.error());
    }
    if (auto up = BringUp(client, **existing); !up) return std::unexpected(up.error());
    return (*existing)->Index;
  }
  auto created = CreateCustomerVlan(client, parent, outer, inner, mtu, outerVlanProtocol, tally);
  if (!created) return std::unexpected(created.error());
  return created->Index;
}

}  // namespace tallowgate::netlink
