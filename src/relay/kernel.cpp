#include "relay/kernel.h"

#include <cassert>

#include <fmt/format.h>

#include "base/quote.h"

#include "netlink/link.h"
#include "netlink/route.h"

namespace tallowgate::relay {

Result<std::unique_ptr<NetlinkKernel>> NetlinkKernel::Open() {
  auto client = netlink::SocketClient::Open();
  if (!client) return std::unexpected(client.error());
  return std::make_unique<NetlinkKernel>(std::move(*client));
}

NetlinkKernel::NetlinkKernel(std::unique_ptr<netlink::Client> client) : client_(std::move(client)) {
  assert(client_ != nullptr);
}

Status NetlinkKernel::AddRoute(const IPAddr& address, int prefixLen, const IPAddr& gateway,
                               const IPAddr& preferredSource, uint16_t outer, uint16_t inner,
                               std::string_view parent, const netlink::MTUConfig& mtu) {
  return netlink::AddRoute(*client_, address, prefixLen, gateway, preferredSource, outer, inner, parent, mtu);
}

Result<std::string> NetlinkKernel::GetRootParentInterface(std::string_view name) {
  return netlink::GetRootParentInterface(*client_, name);
}

Result<std::vector<std::string>> NetlinkKernel::LinkStack(int index) {
  auto links = netlink::LinkStack(*client_, index);
  if (!links) return Fail(links.error());
  std::vector<std::string> names;
  for (const netlink::Link& link : *links) names.push_back(link.Name);
  return names;
}

Result<std::optional<std::string>> NetlinkKernel::ParentOf(std::string_view name) {
  auto link = netlink::LinkByName(*client_, name);
  if (!link) return Fail(link.error());
  if (!*link) return std::optional<std::string>();
  if ((*link)->ParentIndex == 0) return std::optional<std::string>("");
  auto stack = netlink::LinkStack(*client_, (*link)->ParentIndex);
  if (!stack) return Fail(stack.error());
  if (stack->empty()) return Fail(fmt::format("parent index {} not found for {}", (*link)->ParentIndex, Quote(name)));
  return std::optional<std::string>(stack->front().Name);
}

}  // namespace tallowgate::relay
