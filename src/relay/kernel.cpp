#include "relay/kernel.h"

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

}  // namespace tallowgate::relay
