// Customer VLAN links: custs.O on the downstream interface and, for a
// double-tagged customer, custs.O.I stacked on custs.O. custs.O speaks the
// access network's outer tag, 802.1Q (the kernel's default) or 802.1ad, so
// that the kernel's own data path takes the customers' frames; custs.O.I is
// always 802.1Q, the customer tag.
//
// Links are found by name and created exclusively when missing; an existing
// link of the name is used as it is, only brought up when it is down.
// Nothing here otherwise changes, downs or deletes a link, and nothing
// created before a failure is undone. Call from the relay's event-loop
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/vlan_protocol.h"
#include "netlink/link.h"
#include "netlink/mtu.h"

namespace tallowgate::netlink {

class Client;  // client.h

// Customer links this call created, and creates the kernel refused (an
// EEXIST is neither: the link was there).
struct LinkTally {
  int Created = 0;
  int Failed = 0;
};

// The link called name: returned as found when it exists (brought up when
// it is down); otherwise created as VLAN vlanId of this protocol (the
// EtherType) on parentIndex (with this MTU when mtu > 0), brought up and
// looked up again. A create answered
// EEXIST (another process made the name between lookup and create) returns
// the link of that name, brought up when it is down. Lookup failures come
// back unchanged; a refused create or bring-up, and a link that is gone
// when looked up again, fail naming the link.
Result<Link> EnsureVlan(Client& client, int parentIndex, std::string_view name, uint16_t vlanId, int mtu,
                        uint16_t protocol = kEtherTypeDot1Q, LinkTally* tally = nullptr);

// Logs the creation at info, then ensures custs.O on parent (MTU CustIfMTU,
// protocol outerVlanProtocol) and, when inner is not 0, custs.O.I on
// custs.O (MTU CustClientIfMTU, 802.1Q).
// Returns the customer's link. A missing parent fails as LinkByNameOrError
// does; EnsureVlan's failures are wrapped saying which of the two links
// (outer or inner) could not be made.
Result<Link> CreateCustomerVlan(Client& client, std::string_view parent, uint16_t outer, uint16_t inner, const MTUConfig& mtu,
                                uint16_t outerVlanProtocol = kEtherTypeDot1Q, LinkTally* tally = nullptr);

// The index of the customer's link, created by CreateCustomerVlan when no
// link of its name exists (the parent is not looked at otherwise). An
// existing link that is down is brought up, custs.O first for a
// double-tagged customer; a refusal fails naming the link, so that no
// route goes through a link that stays down. Failures of LinkByName and
// CreateCustomerVlan come back unchanged.
Result<int> EnsureCustomerVlan(Client& client, std::string_view parent, uint16_t outer, uint16_t inner, const MTUConfig& mtu,
                               uint16_t outerVlanProtocol = kEtherTypeDot1Q, LinkTally* tally = nullptr);

}  // namespace tallowgate::netlink
