#include "relay/kernel.h"

#include <algorithm>
#include <cassert>
#include <cerrno>

#include <fmt/format.h>

#include "base/customer_link.h"
#include "base/quote.h"
#include "netlink/link.h"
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

std::vector<Result<int>> KernelRoutes::AddRoutes(std::span<const netlink::RouteRequest> requests) {
  std::vector<Result<int>> results;
  results.reserve(requests.size());
  for (const netlink::RouteRequest& request : requests) results.push_back(AddRoute(request));
  return results;
}

Result<int> NetlinkKernel::AddRoute(const netlink::RouteRequest& request) {
  // A customer link that exists and is up takes the route at once. One
  // that is down would make the kernel refuse the route: the full path
  // brings it up first.
  auto known = links_->ByName(CustomerLinkName(request.Outer, request.Inner));
  if (known && *known && (*known)->Up) {
    auto replaced = netlink::ReplaceCustomerRoute(*client_, request, (*known)->Index);
    // ENODEV: the link went away after the cache last heard of it.
    if (replaced || replaced.error().Errno() != ENODEV) return replaced;
  }
  return AddRouteFullPath(request);
}

std::vector<Result<int>> NetlinkKernel::AddRoutes(std::span<const netlink::RouteRequest> requests) {
  std::vector<Result<int>> results;
  results.reserve(requests.size());
  // The routes through cached links waiting to go, and where each stands
  // in requests.
  std::vector<netlink::KnownLinkRoute> known;
  std::vector<size_t> knownAt;
  const auto send = [&] {
    if (known.empty()) return;
    std::vector<Result<int>> replaced = netlink::ReplaceCustomerRoutes(*client_, known);
    for (size_t i = 0; i < replaced.size(); ++i) {
      // ENODEV: the link went away after the cache last heard of it.
      if (!replaced[i] && replaced[i].error().Errno() == ENODEV) replaced[i] = AddRouteFullPath(requests[knownAt[i]]);
      results[knownAt[i]] = std::move(replaced[i]);
    }
    known.clear();
    knownAt.clear();
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    results.emplace_back(0);
    const netlink::RouteRequest& request = requests[i];
    // Up, as in AddRoute: the kernel would refuse a route through a link
    // that is down.
    auto link = links_->ByName(CustomerLinkName(request.Outer, request.Inner));
    if (link && *link && (*link)->Up) {
      known.push_back({&request, (*link)->Index});
      knownAt.push_back(i);
      continue;
    }
    send();
    results[i] = AddRouteFullPath(request);
  }
  send();
  return results;
}

Result<int> NetlinkKernel::AddRouteFullPath(const netlink::RouteRequest& request) {
  netlink::LinkTally tally;
  auto added = netlink::AddRoute(*client_, request, outerVlanProtocol_, &tally);
  linksCreated_.fetch_add(static_cast<uint64_t>(tally.Created), std::memory_order_relaxed);
  linksFailed_.fetch_add(static_cast<uint64_t>(tally.Failed), std::memory_order_relaxed);
  return added;
}

Result<bool> NetlinkKernel::RemoveRoute(const netlink::RouteRemoval& removal) {
  return netlink::RemoveRoute(*client_, removal);
}

Result<std::optional<int>> NetlinkKernel::CustomerLinkOn(uint16_t outer, uint16_t inner, std::string_view iface) {
  const std::string name = CustomerLinkName(outer, inner);
  auto stack = links_->Stack(name);
  if (!stack) return WrapErr(stack, fmt::format("looking up {}", name));
  // Top first: custs.O.I, custs.O, iface, ... or custs.O, iface, ...
  std::vector<std::string> expected{name};
  if (inner != 0) expected.push_back(CustomerLinkName(outer));
  expected.emplace_back(iface);
  if (stack->size() < expected.size()) return std::optional<int>();
  for (size_t i = 0; i < expected.size(); ++i)
    if ((*stack)[i].Name != expected[i]) return std::optional<int>();
  return std::optional<int>(stack->front().Index);
}

Result<std::vector<netlink::KernelRoute>> NetlinkKernel::RoutesOfProtocol(uint8_t protocol) {
  return netlink::DumpRoutes(*client_, protocol);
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
  names.reserve(links->size());
  for (netlink::Link& link : *links) names.push_back(std::move(link.Name));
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
