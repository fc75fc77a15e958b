#include "relay/kernel.h"

#include <cassert>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/customer_link.h"
#include "base/quote.h"
#include "netlink/link.h"
#include "netlink/route.h"
#include "netlink/rtnl.h"

namespace tallowgate::relay {

Result<std::unique_ptr<NetlinkKernel>> NetlinkKernel::Open() {
  auto client = netlink::SocketClient::Open();
  if (!client) return std::unexpected(client.error());
  auto links = netlink::LinkCache::Open();
  if (!links) return std::unexpected(links.error());
  return std::make_unique<NetlinkKernel>(std::move(*client), std::move(*links));
}

NetlinkKernel::NetlinkKernel(std::unique_ptr<netlink::Client> client, std::unique_ptr<netlink::LinkCache> links)
    : client_(std::move(client)), links_(std::move(links)) {
  assert(client_ != nullptr);
}

Status NetlinkKernel::AddRoute(const IPAddr& address, int prefixLen, const IPAddr& gateway,
                               const IPAddr& preferredSource, uint16_t outer, uint16_t inner,
                               std::string_view parent, const netlink::MTUConfig& mtu) {
  if (links_) {
    auto known = links_->ByName(CustomerLinkName(outer, inner));
    if (known && *known) {
      auto replaced = netlink::ReplaceCustomerRoute(*client_, address, prefixLen, gateway, preferredSource, outer,
                                                    inner, (*known)->Index);
      // ENODEV: the link went away after the cache last heard of it.
      if (replaced || replaced.error().Errno() != ENODEV) return replaced;
    }
  }
  netlink::LinkTally tally;
  Status st = netlink::AddRoute(*client_, address, prefixLen, gateway, preferredSource, outer, inner, parent, mtu, &tally);
  linksCreated_.fetch_add(static_cast<uint64_t>(tally.Created), std::memory_order_relaxed);
  linksFailed_.fetch_add(static_cast<uint64_t>(tally.Failed), std::memory_order_relaxed);
  return st;
}

Result<std::string> NetlinkKernel::GetRootParentInterface(std::string_view name) {
  if (!links_) return netlink::GetRootParentInterface(*client_, name);
  auto link = links_->ByName(name);
  if (!link) return WrapErr(link, fmt::format("interface {} not found", Quote(name)));
  if (!*link) return Fail(Error(netlink::ErrLinkNotFound).Wrap(fmt::format("interface {} not found", Quote(name))));
  auto stack = CachedStack(**link);
  if (!stack) return Fail(stack.error());
  if (stack->back().ParentIndex != 0)  // the walk came back to a link it had seen
    return Fail(fmt::format("interface {}: parent chain loops back to {}", Quote(name), Quote(stack->back().Name)));
  return stack->back().Name;
}

Result<std::vector<netlink::Link>> NetlinkKernel::CachedOrAsked(int index) {
  if (!links_) return netlink::LinkStack(*client_, index);
  auto link = links_->ByIndex(index);
  if (!link) return WrapErr(link, fmt::format("link index {}", index));
  if (!*link) return std::vector<netlink::Link>();
  return CachedStack(std::move(**link));
}

// The walk of netlink::LinkStack over the cache: no request per link.
Result<std::vector<netlink::Link>> NetlinkKernel::CachedStack(netlink::Link top) {
  std::vector<netlink::Link> stack;
  std::set<int> seen;
  std::optional<netlink::Link> link = std::move(top);
  while (seen.insert(link->Index).second) {
    stack.push_back(*link);
    if (link->ParentIndex == 0) break;
    const int parent = link->ParentIndex;
    auto next = links_->ByIndex(parent);
    if (!next) return WrapErr(next, fmt::format("parent index {} not found for {}", parent, Quote(stack.back().Name)));
    if (!*next)
      return Fail(Error(netlink::ErrLinkNotFound)
                      .Wrap(fmt::format("parent index {} not found for {}", parent, Quote(stack.back().Name))));
    link = std::move(*next);
  }
  return stack;
}

Result<std::vector<std::string>> NetlinkKernel::LinkStack(int index) {
  auto links = CachedOrAsked(index);
  if (!links) return Fail(links.error());
  std::vector<std::string> names;
  for (const netlink::Link& link : *links) names.push_back(link.Name);
  return names;
}

Result<std::optional<std::string>> NetlinkKernel::ParentOf(std::string_view name) {
  auto link = links_ ? links_->ByName(name) : netlink::LinkByName(*client_, name);
  if (!link) return Fail(link.error());
  if (!*link) return std::optional<std::string>();
  if ((*link)->ParentIndex == 0) return std::optional<std::string>("");
  auto stack = CachedOrAsked((*link)->ParentIndex);
  if (!stack) return Fail(stack.error());
  if (stack->empty()) return Fail(fmt::format("parent index {} not found for {}", (*link)->ParentIndex, Quote(name)));
  return std::optional<std::string>(stack->front().Name);
}

}  // namespace tallowgate::relay
