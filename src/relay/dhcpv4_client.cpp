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
    return {};
  }
  const std::string& iface = downstream_[static_cast<size_t>(ifaceIndex)].Name;

  auto msg = dhcpv4::ParseMessage(pkt.Payload());
  if (!msg) return WrapErr(msg, "parsing DHCPv4");
  // Every frame passes here: the texts of the debug events are made only
  // when debug events are written.
  const bool debug = log::Enabled(log::Level::kDebug);
  const std::string vlan = debug ? pkt.Tag().String() : std::string();
  if (debug)
    log::AtDebug()
        .Str("vlan", vlan)
        .Str("type", dhcpv4::MessageTypeName(msg->MessageType()))
        .Str("client", MacString(pkt.SrcMAC()))
        .Str("interface", iface)
        .Msg("Received DHCPv4 client request");

  auto out = dhcpv4::AddRelayInfo(*msg, *giaddr, pkt.Tag(), config_.SiteID, iface);
  if (!out) return WrapErr(out, "adding relay info");
  if (auto st = serverV4_.Sender.SendTo(*out, serverAddrV4_); !st) return WrapErr(st, "forwarding to server");

  if (debug)
    log::AtDebug().Str("vlan", vlan).Str("giaddr", giaddr->String()).Msg("Forwarded DHCPv4 to server");
  return {};
}

}  // namespace tallowgate::relay
