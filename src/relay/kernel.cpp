/*
 * Carries out the kernel operations over rtnetlink. NetlinkKernel reads links from its LinkCache
 * and sends route replaces through its own client; a link that is missing, down or gone takes
 * AddRouteFullPath, which finds or creates the link, brings it up and routes. AddRoutesInto groups
 * back-to-back routes whose cached link is up into one batch and sends that batch before any
 * full-path route, so the kernel gets routes in the order given. LinkStackView keeps one walk,
 * keyed by link index and cache version. The KernelRoutes defaults build the batch and view calls
 * from AddRoute and LinkStack.
 */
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
  // The first failure wins: the cache is not opened when the socket fails.
  if (!client) return std::unexpected(client.error());
  auto links = netlink::LinkCache::Open();
  if (!links) return std::unexpected(links.error());
  return std::make_unique<NetlinkKernel>(std::move(*client), std::move(*links), outerVlanProtocol);
}

NetlinkKernel::NetlinkKernel(std::unique_ptr<netlink::Client> client, std::unique_ptr<netlink::LinkCache> links,
                             uint16_t outerVlanProtocol)
    : client_(std::move(client)), links_(std::move(links)), outerVlanProtocol_(outerVlanProtocol) {
  // assert only checks in builds without NDEBUG; later calls dereference both without checking.
  assert(client_ != nullptr && links_ != nullptr);
}

// One AddRoute per request, in order, so results[i] is always the answer for requests[i].
std::vector<Result<int>> KernelRoutes::AddRoutes(std::span<const netlink::RouteRequest> requests) {
  std::vector<Result<int>> results;
  results.reserve(requests.size());
  for (const netlink::RouteRequest& request : requests) results.push_back(AddRoute(request));
  return results;
}

void KernelRoutes::AddRoutesInto(std::span<const netlink::RouteRequest> requests, std::vector<Result<int>>& results) {
  results = AddRoutes(requests);
}

Result<std::span<const std::string>> KernelRoutes::LinkStackView(int index) {
  auto stack = LinkStack(index);
  if (!stack) return Fail(stack.error());
  // The span points into viewedStack_, so it stays valid only until the next call on this object.
  viewedStack_ = std::move(*stack);
  return std::span<const std::string>(viewedStack_);
}

Result<int> NetlinkKernel::AddRoute(const netlink::RouteRequest& request) {
  // A customer link that exists and is up takes the route at once. One
  // that is down would make the kernel refuse the route: the full path
  // brings it up first.
  auto known = links_->ByName(CustomerLinkName(request.Outer, request.Inner));
  // Takes the fast path only when the lookup succeeded, found the link and the link is up; a cache
  // error or a miss goes to the full path.
  if (known && *known && (*known)->Up) {
    auto replaced = netlink::ReplaceCustomerRoute(*client_, request, (*known)->Index);
    // ENODEV: the link went away after the cache last heard of it.
    if (replaced || replaced.error().Errno() != ENODEV) return replaced;
  }
  return AddRouteFullPath(request);
}

std::vector<Result<int>> NetlinkKernel::AddRoutes(std::span<const netlink::RouteRequest> requests) {
  std::vector<Result<int>> results;
  AddRoutesInto(requests, results);
  return results;
}

void NetlinkKernel::AddRoutesInto(std::span<const netlink::RouteRequest> requests, std::vector<Result<int>>& results) {
  results.clear();
  results.reserve(requests.size());
  known_.clear();
  knownAt_.clear();
  // Flushes the pending batch and writes each answer into its request's slot through knownAt_,
  // which maps batch position to request index.
  const auto send = [&] {
    if (known_.empty()) return;
    replaced_.clear();
    routeBatch_.Replace(*client_, known_, replaced_);
    for (size_t i = 0; i < replaced_.size(); ++i) {
      // ENODEV: the link went away after the cache last heard of it.
      if (!replaced_[i] && replaced_[i].error().Errno() == ENODEV) replaced_[i] = AddRouteFullPath(requests[knownAt_[i]]);
      results[knownAt_[i]] = std::move(replaced_[i]);
    }
    known_.clear();
    knownAt_.clear();
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    // A placeholder, so that send can assign by index later; the batch or the full path always
    // overwrites it.
    results.emplace_back(0);
    const netlink::RouteRequest& request = requests[i];
    // Up, as in AddRoute: the kernel would refuse a route through a link
    // that is down.
    auto link = links_->ByName(CustomerLinkName(request.Outer, request.Inner));
    if (link && *link && (*link)->Up) {
      known_.push_back({&request, (*link)->Index});
      knownAt_.push_back(i);
      continue;
    }
    // Flushing first keeps the order. For A (up), B (down), C (up): A is replaced, then B takes
    // the full path, then C goes in the final send.
    send();
    results[i] = AddRouteFullPath(request);
  }
  send();
}

Result<int> NetlinkKernel::AddRouteFullPath(const netlink::RouteRequest& request) {
  netlink::LinkTally tally;
  auto added = netlink::AddRoute(*client_, request, outerVlanProtocol_, &tally);
  // Relaxed ordering is enough because the scrape only reads the totals.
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
  // For outer 100, inner 200 on eth1, the expected names are [custs.100.200, custs.100, eth1];
  // links below eth1 are allowed. A shorter stack is "none", not an error.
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
    // A nonzero ParentIndex on the last link is the index of a link that is already in the stack.
    auto looped = std::ranges::find(*stack, repeated, &netlink::Link::Index);
    return Fail(fmt::format("interface {}: parent chain loops back to {}", Quote(name), Quote(looped->Name)));
  }
  return stack->back().Name;
}

Result<std::vector<std::string>> NetlinkKernel::LinkStack(int index) {
  auto names = LinkStackView(index);
  if (!names) return Fail(names.error());
  return std::vector<std::string>(names->begin(), names->end());
}

Result<std::span<const std::string>> NetlinkKernel::LinkStackView(int index) {
  auto version = links_->Version();
  if (!version) return WrapErr(version, fmt::format("link index {}", index));
  // Index 0 is never served from memory, because stackIndex_ 0 marks the memo as empty.
  if (index != 0 && index == stackIndex_ && *version == stackVersion_) return std::span<const std::string>(stackNames_);
  // The memo is cleared before the lookup, so a failed lookup never leaves an old walk marked
  // valid.
  stackIndex_ = 0;
  auto links = links_->Stack(index);
  if (!links && !links.error().Is(netlink::ErrLinkNotFound)) return WrapErr(links, fmt::format("link index {}", index));
  // A not-found error is passed on without the index added.
  if (!links) return Fail(links.error());
  stackNames_.clear();
  for (const netlink::Link& link : *links) stackNames_.push_back(link.Name);
  stackIndex_ = index;
  stackVersion_ = *version;
  return std::span<const std::string>(stackNames_);
}

Result<std::optional<LinkFacts>> NetlinkKernel::DescribeLink(std::string_view name) {
  // Every reply's check passes here: the top two of the walk, not a copy
  // of it.
  auto top = links_->Top(name);
  if (!top) return Fail(top.error());
  // An unknown name is an empty optional, not an error.
  if (!*top) return std::optional<LinkFacts>();
  const netlink::Link& link = (*top)->Top;
  LinkFacts facts{"", link.VlanProtocol};
  // A link that is its own parent ends the walk at once.
  if (link.ParentIndex != 0) facts.Parent = (*top)->Under != nullptr ? (*top)->Under->Name : link.Name;
  return std::optional<LinkFacts>(std::move(facts));
}

}  // namespace tallowgate::relay
