// The client operations the link, VLAN and route functions are made of:
// each builds one request (requests.h), sends it through a Client and reads
// the meaning out of the answer.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "netlink/client.h"
#include "netlink/link.h"
#include "netlink/requests.h"

namespace tallowgate::netlink {

// An answer that holds no link.
inline const ErrorKind ErrLinkNotFound{"Link not found"};

// True for the two ways the kernel says a link does not exist: ENODEV, or
// an answer without a link.
bool IsLinkNotFound(const Error& err);

// One link by name or index. More than one link in the answer is an error.
Result<Link> GetLinkByName(Client& client, std::string_view name);
Result<Link> GetLinkByIndex(Client& client, int index);

// Creates a VLAN link (down) whose tags carry protocol (the EtherType);
// the kernel's errno comes back bare.
Status CreateVlanLink(Client& client, int parentIndex, std::string_view name, uint16_t vlanId, int mtu,
                      uint16_t protocol = kEtherTypeDot1Q);

// Sets IFF_UP on the link.
Status SetLinkUp(Client& client, int index);

// Adds or replaces the route; a refused route or the kernel's errno.
Status ReplaceRoute(Client& client, const RouteSpec& route);

}  // namespace tallowgate::netlink
