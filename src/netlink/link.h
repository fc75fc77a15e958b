// Kernel links: lookups by name and the walk down to the root link.
//
// Each call asks the kernel afresh through the client it is given
// (client.h); nothing is cached. Call from the relay's event-loop thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowgate::netlink {

class Client;  // client.h

struct Link {
  int Index = 0;        // the kernel's ifindex
  std::string Name;
  int ParentIndex = 0;  // IFLA_LINK in this namespace; 0 when none
  bool Up = false;      // IFF_UP: administratively up
  // The EtherType of a VLAN link's tags (IFLA_VLAN_PROTOCOL: 0x8100 for
  // 802.1Q, 0x88A8 for 802.1ad); 0 for a link that is not a VLAN link.
  uint16_t VlanProtocol = 0;
};

// The link called name, or nullopt when the kernel has none (ENODEV or an
// empty answer); any other failure names the link.
Result<std::optional<Link>> LinkByName(Client& client, std::string_view name);

// The link called name; any failure, absence included, says the interface
// was not found, with the kernel's reason.
Result<Link> LinkByNameOrError(Client& client, std::string_view name);

// The name of the bottom-most link under name, following parent indexes
// (custs.100.200 -> custs.100 -> eth1 gives eth1; eth1 gives eth1).
// A failed lookup names the link (or the parent index) it was looking for.
// A chain that returns to a link already seen, as the two ends of a veth
// pair in one namespace do, fails instead of circling, naming the start and
// the repeated link.
Result<std::string> GetRootParentInterface(Client& client, std::string_view name);

}  // namespace tallowgate::netlink
