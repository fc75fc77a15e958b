// DHCPv4 from a customer VLAN up to the server.
#include "base/hwaddr.h"
#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"
#include "log/log.h"
#include "relay/relay.h"

namespace tallowgate::relay {

Status relay::handleDHCPv4Client(const packet::VlanTaggedPacket& pkt, int ifaceIdx,
                                 config::CustomerVlan outerVlan) {
  // Only the outer (customer) VLAN chooses the giaddr.
  const IPAddr* giaddr = giaddrIndex.Find(outerVlan);
  if (!giaddr) {
    log::Warn(limits)
        .Str("vlan", config::CustomerVlanString(outerVlan))
        .Str("src", MacString(pkt.SrcMAC()))
        .Msg("No giaddr found for VLAN, skipping");
    return {};
  }
  const std::string& iface = cfg.DownstreamInterfaces[static_cast<size_t>(ifaceIdx)];

  auto msg = dhcpv4::ParseMessage(pkt.Payload());
  if (!msg) return WrapErr(msg, "parsing DHCPv4");
  const std::string vlan = pkt.Tag().String();
  log::Debug()
      .Str("vlan", vlan)
      .Str("type", dhcpv4::MessageTypeName(msg->MessageType()))
      .Str("client", MacString(pkt.SrcMAC()))
      .Str("interface", iface)
      .Msg("Received DHCPv4 client request");

  auto out = dhcpv4::AddRelayInfo(*msg, *giaddr, pkt.Tag(), cfg.SiteID, iface);
  if (!out) return WrapErr(out, "adding relay info");
  if (auto st = socketV4->SendTo(*out, serverAddrV4); !st) return WrapErr(st, "forwarding to server");

  log::Debug().Str("vlan", vlan).Str("giaddr", giaddr->String()).Msg("Forwarded DHCPv4 to server");
  return {};
}

}  // namespace tallowgate::relay
