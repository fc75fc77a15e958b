// DHCPv4 from a customer VLAN up to the server.
#include "base/customer_link.h"
#include "base/hwaddr.h"
#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"
#include "log/log.h"
#include "relay/relay.h"

namespace tallowgate::relay {

Status Relay::HandleDHCPv4Client(const packet::VlanTaggedPacket& pkt, int ifaceIndex,
                                 config::CustomerVlan outerVlan) {
  // Only the outer (customer) VLAN chooses the giaddr.
  const IPAddr* giaddr = giaddrV4_.Find(outerVlan);
  if (!giaddr) {
    log::AtWarn(limits_)
        .Str("vlan", CustomerLinkName(outerVlan))
        .Str("src", MacString(pkt.SrcMAC()))
        .Msg("No giaddr found for VLAN, skipping");
    counters_.NotRelayedFrames(metrics::Family::kIPv4, metrics::NotRelayed::kNoGiaddr).Add();
    return {};
  }
  const std::string& iface = downstream_[static_cast<size_t>(ifaceIndex)].Name;

  std::vector<uint8_t> bytes = messageBuffers_.Take();
  auto out = dhcpv4::RelayClientRequestInto(pkt.Payload(), *giaddr, pkt.Tag(), config_.SiteID, iface, bytes);
  if (!out) {
    messageBuffers_.GiveBack(std::move(bytes));
    return NotRelayed(metrics::Family::kIPv4, metrics::NotRelayed::kMalformed, WrapErr(out, "parsing DHCPv4"));
  }
  const uint8_t type = *out;
  std::string vlan = LogClientRequest(pkt, iface, dhcpv4::MessageTypeName, type, "Received DHCPv4 client request");
  ForwardToServers(std::move(bytes), metrics::Family::kIPv4, pkt.Tag(), std::move(vlan), *giaddr);
  // Relayed: the server frees the address, and its route goes with it. Only
  // these two rare messages are read whole again, for ciaddr or option 50.
  if (policy_.Expire && (type == dhcpv4::MessageTypeRelease || type == dhcpv4::MessageTypeDecline))
    if (auto msg = dhcpv4::ParseMessage(pkt.Payload()))
      if (auto returned = dhcpv4::ReturnedAddress(*msg)) ReleaseRoute(*returned, 32, pkt.Tag(), iface);
  return {};
}

}  // namespace tallowgate::relay
