#include "relay/kernel.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "netlink/link.h"
#include "netlink/route.h"

namespace tallowgate::relay {

Status NetlinkKernel::AddRoute(const IPAddr& address, int prefixLen, const IPAddr& gateway,
                               const IPAddr& preferredSource, uint16_t outer, uint16_t inner,
                               std::string_view parent, const netlink::MtuConfig& mtu) {
  return netlink::AddRoute(address, prefixLen, gateway, preferredSource, outer, inner, parent, mtu);
}

Result<std::string> NetlinkKernel::GetRootParentInterface(std::string_view name) {
  return netlink::GetRootParentInterface(name);
}

Result<std::vector<std::string>> NetlinkKernel::LinkStack(int index) {
  auto links = netlink::LinkStack(index);
  if (!links) return Fail(links.error());
  std::vector<std::string> names;
  for (const netlink::Link& link : *links) names.push_back(link.Name);
  return names;
}

Result<std::optional<std::string>> NetlinkKernel::ParentOf(std::string_view name) {
  auto link = netlink::LinkByName(name);
  if (!link) return Fail(link.error());
  if (!*link) return std::optional<std::string>();
  if ((*link)->ParentIndex == 0) return std::optional<std::string>("");
  auto stack = netlink::LinkStack((*link)->ParentIndex);
  if (!stack) return Fail(stack.error());
  if (stack->empty()) return Fail(fmt::format("parent index {} not found for {}", (*link)->ParentIndex, Quote(name)));
  return std::optional<std::string>(stack->front().Name);
}

}  // namespace tallowgate::relay
