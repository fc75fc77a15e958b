#include "relay/kernel.h"

#include <algorithm>
#include <cassert>
#include <cerrno>

#include <fmt/format.h>

#include "base/customer_link.h"
#include "base/quote.h"
#include "netlink/link.h"
#include "netlink/route.h"
#include "netlink/rtnl.h"

namespace tallowgate::relay {

Result<std::unique_ptr<NetlinkKernel>> NetlinkKernel::Open(uint16_t outerVlanProtocol) {
  auto client = netlink::SocketClient::Open();
  if (!client) return std::unexpected(client.error());
  auto links = netlink::LinkCache::Open();
  if (!links) return std::unexpected(links.error());
  return std::make_unique<NetlinkKernel>(std::move(*client), std::move(*links), outerVlanProtocol);
}

NetlinkKernel::NetlinkKernel(std::unique_ptr<netlink::Client> client, std::unique_ptr<netlink::LinkCache> links,
                             uint16_t outerVlanProtocol)
    : client_(std::move(client)), links_(std::move(links)), outerVlanProtocol_(outerVlanProtocol) {
  assert(client_ != nullptr && links_ != nullptr);
}

Status NetlinkKernel::AddRoute(const IPAddr& address, int prefixLen, const IPAddr& gateway,
                               const IPAddr& preferredSource, uint16_t outer, uint16_t inner,
                               std::string_view parent, const netlink::MTUConfig& mtu) {
  // A customer link that exists and is up takes the route at once. One
  // that is down would make the kernel refuse the route: the full path
  // brings it up first.
  auto known = links_->ByName(CustomerLinkName(outer, inner));
  if (known && *known && (*known)->Up) {
    auto replaced = netlink::ReplaceCustomerRoute(*client_, address, prefixLen, gateway, preferredSource, outer,
                                                  inner, (*known)->Index);
    // ENODEV: the link went away after the cache last heard of it.
    if (replaced || replaced.error().Errno() != ENODEV) return replaced;
  }
  netlink::LinkTally tally;
  Status st = netlink::AddRoute(*client_, address, prefixLen, gateway, preferredSource, outer, inner, parent, mtu,
                                outerVlanProtocol_, &tally);
  linksCreated_.fetch_add(static_cast<uint64_t>(tally.Created), std::memory_order_relaxed);
  linksFailed_.fetch_add(static_cast<uint64_t>(tally.Failed), std::memory_order_relaxed);
  return st;
}

Result<std::string> NetlinkKernel::GetRootParentInterface(std::string_view name) {
  auto stack = links_->Stack(name);
  if (!stack) return WrapErr(stack, fmt::format("interface {} not found", Quote(name)));
  if (stack->empty())
    return Fail(Error(netlink::ErrLinkNotFound).Wrap(fmt::format("interface {} not found", Quote(name))));
  // The walk stopped before a link it had already listed: the chain loops.
  if (const int repeated = stack->back().ParentIndex; repeated != 0) {
    auto looped = std::ranges::find(*stack, repeated, &netlink::Link::Index);
    return Fail(fmt::format("interface {}: parent chain loops back to {}", Quote(name), Quote(looped->Name)));
  }
  return stack->back().Name;
}

Result<std::vector<std::string>> NetlinkKernel::LinkStack(int index) {
  auto links = links_->Stack(index);
  if (!links && !links.error().Is(netlink::ErrLinkNotFound)) return WrapErr(links, fmt::format("link index {}", index));
  if (!links) return Fail(links.error());
  std::vector<std::string> names;
  for (const netlink::Link& link : *links) names.push_back(link.Name);
  return names;
}

Result<std::optional<LinkFacts>> NetlinkKernel::DescribeLink(std::string_view name) {
  auto stack = links_->Stack(name);
  if (!stack) return Fail(stack.error());
  if (stack->empty()) return std::optional<LinkFacts>();
  const netlink::Link& link = stack->front();
  LinkFacts facts{"", link.VlanProtocol};
  // A link that is its own parent ends the walk at once.
  if (link.ParentIndex != 0) facts.Parent = stack->size() > 1 ? (*stack)[1].Name : link.Name;
  return std::optional<LinkFacts>(std::move(facts));
}

}  // namespace tallowgate::relay
