// DHCPv6 from a customer VLAN up to the server, as a Relay-Forward.
#include "base/customer_link.h"
#include "base/hwaddr.h"
#include "dhcpv6/address.h"
#include "dhcpv6/message.h"
#include "dhcpv6/relay.h"
#include "log/log.h"
#include "relay/relay.h"

namespace tallowgate::relay {

Status Relay::HandleDHCPv6Client(const packet::VlanTaggedPacket& pkt, int ifaceIndex,
                                 config::CustomerVlan outerVlan) {
  const IPAddr* giaddr = giaddrV6_.Find(outerVlan);
  if (!giaddr) {
    log::AtDebug()
        .Str("vlan", CustomerLinkName(outerVlan))
        .Str("src", MacString(pkt.SrcMAC()))
        .Msg("No giaddr_v6 found for VLAN, skipping");
    counters_.NotRelayedFrames(metrics::Family::kIPv6, metrics::NotRelayed::kNoGiaddr).Add();
    return {};
  }
  const std::string& iface = downstream_[static_cast<size_t>(ifaceIndex)].Name;

  // The message is checked as the parser would read it and relayed as its
  // bytes: parsing and encoding again would give the same bytes.
  const std::span<const uint8_t> msg = pkt.Payload();
  if (auto st = dhcpv6::CheckMessage(msg); !st)
    return NotRelayed(metrics::Family::kIPv6, metrics::NotRelayed::kMalformed, WrapErr(st, "parsing DHCPv6"));
  std::string vlan = LogClientRequest(pkt, iface, dhcpv6::MessageTypeName, msg[0], "Received DHCPv6 client request");

  const IPAddr linkAddress = IPAddr::V6(giaddr->As16());
  std::vector<uint8_t> bytes = messageBuffers_.Take();
  auto forward =
      dhcpv6::EncodeRelayForwardInto(pkt.SrcMAC(), pkt.SrcAddr(), pkt.Tag(), config_.SiteID, iface, linkAddress, msg, bytes);
  if (!forward) {
    messageBuffers_.GiveBack(std::move(bytes));
    // Server-only message types sent from the customer side are dropped.
    const bool discard = forward.error().Is(dhcpv6::ErrDiscardMessage);
    counters_.NotRelayedFrames(metrics::Family::kIPv6,
                               discard ? metrics::NotRelayed::kNotClientMessage : metrics::NotRelayed::kRelayInfo)
        .Add();
    if (discard) return {};
    return WrapErr(forward, "wrapping DHCPv6");
  }
  ForwardToServers(std::move(bytes), metrics::Family::kIPv6, pkt.Tag(), std::move(vlan), *giaddr);
  // Relayed: the server frees what the client gives back, and the routes
  // go with it. Only these two rare messages are parsed whole, for their
  // IA_NA addresses and IA_PD prefixes.
  if (policy_.Expire && (msg[0] == dhcpv6::MsgRelease || msg[0] == dhcpv6::MsgDecline))
    if (auto parsed = dhcpv6::ParseMessage(msg))
      for (const dhcpv6::AddressDigest& returned : dhcpv6::ReturnedAddresses(*parsed))
        ReleaseRoute(returned.Address, returned.PrefixLen, pkt.Tag(), iface);
  return {};
}

}  // namespace tallowgate::relay
