// DHCPv6 from the server down to a customer VLAN: the Relay-Reply is taken
// apart, granted addresses and prefixes routed, the inner message framed.
#include "base/hwaddr.h"
#include "dhcpv6/address.h"
#include "dhcpv6/message.h"
#include "dhcpv6/relay.h"
#include "log/log.h"
#include "packet/construct.h"
#include "relay/relay.h"

namespace tallowgate::relay {

Status Relay::HandleDHCPv6Server(std::span<const uint8_t> data, const UdpAddr& from) {
  if (!AcceptReply(from, metrics::Family::kIPv6)) return {};

  auto msg = dhcpv6::ParseMessage(data);
  if (!msg) {
    counters_.RepliesDropped(metrics::Family::kIPv6, metrics::ReplyDropped::kMalformed).Add();
    return WrapErr(msg, "parsing DHCPv6 reply");
  }
  auto info = dhcpv6::UnwrapDHCPv6(*msg);
  if (!info) {
    counters_.RepliesDropped(metrics::Family::kIPv6, metrics::ReplyDropped::kNoRelayInfo).Add();
    log::AtWarn(limits_).Err(info.error()).Msg("Failed to unwrap DHCPv6 relay reply");
    return {};
  }
  const std::string vlan = info->Tag.String();
  const std::string type = dhcpv6::MessageTypeName(info->InnerMessage.Type());
  log::AtDebug().Str("vlan", vlan).Str("type", type).Msg("Received DHCPv6 server reply");
  if (!dhcpv6::ShouldForwardToClient(info->InnerMessage)) {
    counters_.RepliesDropped(metrics::Family::kIPv6, metrics::ReplyDropped::kNotForClient).Add();
    log::AtDebug().Str("type", type).Msg("Not forwarding message type to client");
    return {};
  }

  const std::string iface = ChooseDownstreamIface(info->DownstreamIface, info->InterfaceName, vlan);
  if (!AcceptDownstreamIface(iface, vlan)) {
    counters_.RepliesDropped(metrics::Family::kIPv6, metrics::ReplyDropped::kForeignInterface).Add();
    return {};
  }

  IPAddr giaddr;
  if (const IPAddr* g = giaddrV6_.Find(info->Tag.Outer)) giaddr = IPAddr::V6(g->As16());
  const std::vector<dhcpv6::AddressDigest> grants = dhcpv6::ExtractAddresses(info->InnerMessage, info->PeerAddr);
  // Links of another interface's customer get no route (logged); the
  // client still gets its reply, as after failed routes.
  const bool linksOurs = grants.empty() || CustomerLinksBelongTo(info->Tag, iface);
  for (const dhcpv6::AddressDigest& grant : grants) {
    const std::string address = grant.Address.String();
    log::AtInfo()
        .Str("vlan", vlan)
        .Str("address", address)
        .Uint8("prefix_len", grant.PrefixLen)
        .Dur("valid", grant.ValidLifetime)
        .Msg("Intercepted DHCPv6 address");
    // A valid lifetime of 0 withdraws the address or prefix (RFC 8415
    // section 18.2.10.1): it must not be routed (again) to this client.
    if (grant.ValidLifetime == std::chrono::nanoseconds::zero()) {
      log::AtDebug().Str("address", address).Uint8("prefix_len", grant.PrefixLen).Msg("Not routing a withdrawn address");
      continue;
    }
    if (!linksOurs) {
      counters_.RoutesFailed(metrics::Family::kIPv6).Add();
      continue;
    }
    auto st = kernel_.AddRoute(grant.Address, grant.PrefixLen, grant.Gateway, giaddr, info->Tag.Outer,
                               info->Tag.Inner, iface, config_.CustomerLinkMTUs());
    if (!st) {
      counters_.RoutesFailed(metrics::Family::kIPv6).Add();
      log::AtError(limits_).Err(st.error()).Str("address", address).Uint8("prefix_len", grant.PrefixLen).Msg("Failed to install route");
      continue;
    }
    counters_.RoutesInstalled(metrics::Family::kIPv6).Add();
    log::AtDebug()
        .Str("address", address)
        .Uint8("prefix_len", grant.PrefixLen)
        .Str("vlan", vlan)
        .Str("interface", iface)
        .Msg("Installed IPv6 route");
  }

  static const HardwareAddr kBroadcast(6, 0xff);
  const HardwareAddr& dst = info->ClientMAC ? *info->ClientMAC : kBroadcast;
  const IPAddr source = giaddr.IsValid() ? giaddr : IPAddr::V6({});
  auto frame = packet::ConstructReplyPacketIPv6(config_.MAC.HardwareAddr, dst, info->Tag, source, info->PeerAddr,
                                                dhcpv6::EncodeMessage(info->InnerMessage), config_.OuterTagEtherType());
  if (!frame) {
    counters_.RepliesDropped(metrics::Family::kIPv6, metrics::ReplyDropped::kFrameBuild).Add();
    return WrapErr(frame, "constructing reply packet");
  }
  if (auto st = SendReplyFrame(iface, *frame, metrics::Family::kIPv6); !st) return st;

  log::AtDebug().Str("vlan", vlan).Str("dst", MacString(dst)).Str("interface", iface).Msg("Forwarded DHCPv6 reply to client");
  return {};
}

}  // namespace tallowgate::relay
