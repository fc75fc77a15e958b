// DHCPv6 from the server down to a customer VLAN: the Relay-Reply is taken
// apart, granted addresses and prefixes routed, the inner message framed.
#include <algorithm>

#include "base/hwaddr.h"
#include "dhcpv6/address.h"
#include "dhcpv6/message.h"
#include "dhcpv6/relay.h"
#include "log/log.h"
#include "packet/construct.h"
#include "relay/relay.h"

namespace tallowgate::relay {

Result<Relay::ReplyPlan> Relay::PlanDHCPv6Server(std::span<const uint8_t> data, const UdpAddr& from) {
  if (!AcceptReply(from, metrics::Family::kIPv6)) return ReplyPlan{};

  auto msg = dhcpv6::ParseMessage(data);
  if (!msg) {
    counters_.RepliesDropped(metrics::Family::kIPv6, metrics::ReplyDropped::kMalformed).Add();
    return WrapErr(msg, "parsing DHCPv6 reply");
  }
  auto info = dhcpv6::UnwrapDHCPv6(*msg);
  if (!info) {
    counters_.RepliesDropped(metrics::Family::kIPv6, metrics::ReplyDropped::kNoRelayInfo).Add();
    log::AtWarn(limits_).Err(info.error()).Msg("Failed to unwrap DHCPv6 relay reply");
    return ReplyPlan{};
  }
  std::string vlan = info->Tag.String();
  // Texts for events only when their level is on: every reply passes here.
  const bool debug = log::Enabled(log::Level::kDebug);
  const std::string type = debug ? dhcpv6::MessageTypeName(info->InnerMessage.Type()) : std::string();
  if (debug) log::AtDebug().Str("vlan", vlan).Str("type", type).Msg("Received DHCPv6 server reply");
  if (!dhcpv6::ShouldForwardToClient(info->InnerMessage)) {
    counters_.RepliesDropped(metrics::Family::kIPv6, metrics::ReplyDropped::kNotForClient).Add();
    if (debug) log::AtDebug().Str("type", type).Msg("Not forwarding message type to client");
    return ReplyPlan{};
  }

  std::string iface = ChooseDownstreamIface(info->DownstreamIface, info->InterfaceName, vlan);
  if (!AcceptDownstreamIface(iface, vlan)) {
    counters_.RepliesDropped(metrics::Family::kIPv6, metrics::ReplyDropped::kForeignInterface).Add();
    return ReplyPlan{};
  }

  IPAddr giaddr;
  if (const IPAddr* g = giaddrV6_.Find(info->Tag.Outer)) giaddr = IPAddr::V6(g->As16());
  std::vector<dhcpv6::AddressDigest> grants = dhcpv6::ExtractAddresses(info->InnerMessage, info->PeerAddr);
  // Links of another interface's customer get no route (logged); the
  // client still gets its reply, as after failed routes.
  bool linksExist = true;
  const bool linksOurs = grants.empty() || CustomerLinksBelongTo(info->Tag, iface, &linksExist);
  // The route of each grant that gets one, in the grants' order; the rest
  // of the path takes their results in the same order.
  ReplyPlan plan;
  std::vector<bool> routed(grants.size(), false);
  for (size_t i = 0; i < grants.size(); ++i) {
    const dhcpv6::AddressDigest& grant = grants[i];
    // A valid lifetime of 0 withdraws the address or prefix (RFC 8415
    // section 18.2.10.1): it must not be routed (again) to this client.
    if (grant.ValidLifetime == std::chrono::nanoseconds::zero() || !linksOurs) continue;
    // RFC 8415 section 7.7: a lifetime of all ones is infinity, and so is
    // the route's; any other ends in the kernel at valid plus grace.
    const bool endless = grant.ValidLifetime.count() == 0xffffffff;
    std::optional<uint32_t> expires;
    if (policy_.Expire && !endless)
      expires = static_cast<uint32_t>(
          std::min<int64_t>(grant.ValidLifetime.count() + policy_.Grace.count(), 0xfffffffe));
    turnRoutes_.push_back({.Prefix = grant.Address,
                           .PrefixLen = grant.PrefixLen,
                           .Gateway = grant.Gateway.IsValid() ? std::optional(grant.Gateway) : std::nullopt,
                           .PreferredSource = giaddr.IsValid() ? std::optional(giaddr) : std::nullopt,
                           .Outer = info->Tag.Outer,
                           .Inner = info->Tag.Inner,
                           .Parent = iface,
                           .MTU = config_.CustomerLinkMTUs(),
                           .Protocol = policy_.Protocol,
                           .Expires = expires});
    ++plan.RouteCount;
    routed[i] = true;
  }
  plan.MayMakeLinks = plan.RouteCount > 0 && !linksExist;

  plan.Finish = [this, info = std::move(*info), vlan = std::move(vlan), iface = std::move(iface), giaddr,
                 grants = std::move(grants), routed = std::move(routed),
                 linksOurs](std::span<const netlink::RouteRequest> requests, std::span<Result<int>> installed) -> Status {
    auto nextRequest = requests.begin();
    auto nextResult = installed.begin();
    // The address's text is made only for events that are written (info
    // and debug ones when their level is on, errors always).
    const bool infoOn = log::Enabled(log::Level::kInfo);
    for (size_t i = 0; i < grants.size(); ++i) {
      const dhcpv6::AddressDigest& grant = grants[i];
      const std::string address = infoOn ? grant.Address.String() : std::string();
      if (infoOn)
        log::AtInfo()
            .Str("vlan", vlan)
            .Str("address", address)
            .Uint8("prefix_len", grant.PrefixLen)
            .Dur("valid", grant.ValidLifetime)
            .Msg("Intercepted DHCPv6 address");
      if (grant.ValidLifetime == std::chrono::nanoseconds::zero()) {
        log::AtDebug().Str("address", address).Uint8("prefix_len", grant.PrefixLen).Msg("Not routing a withdrawn address");
        continue;
      }
      if (!linksOurs) {
        counters_.RoutesFailed(metrics::Family::kIPv6).Add();
        continue;
      }
      if (!routed[i]) continue;
      const netlink::RouteRequest& request = *nextRequest++;
      const Result<int>& link = *nextResult++;
      if (!link) {
        counters_.RoutesFailed(metrics::Family::kIPv6).Add();
        log::AtError(limits_)
            .Err(link.error())
            .Str("address", infoOn ? address : grant.Address.String())
            .Uint8("prefix_len", grant.PrefixLen)
            .Msg("Failed to install route");
        continue;
      }
      const bool endless = grant.ValidLifetime.count() == 0xffffffff;
      RouteInstalled(request, *link, endless ? std::nullopt : std::optional(grant.ValidLifetime));
      counters_.RoutesInstalled(metrics::Family::kIPv6).Add();
      log::AtDebug()
          .Str("address", address)
          .Uint8("prefix_len", grant.PrefixLen)
          .Str("vlan", vlan)
          .Str("interface", iface)
          .Msg("Installed IPv6 route");
    }

    static const HardwareAddr kBroadcast(6, 0xff);
    const HardwareAddr& dst = info.ClientMAC ? *info.ClientMAC : kBroadcast;
    const IPAddr source = giaddr.IsValid() ? giaddr : IPAddr::V6({});
    std::vector<uint8_t> frame = frameBuffers_.Take();
    if (auto st = packet::ConstructReplyPacketIPv6Into(config_.MAC.HardwareAddr, dst, info.Tag, source, info.PeerAddr,
                                                       dhcpv6::EncodeMessage(info.InnerMessage), frame,
                                                       config_.OuterTagEtherType());
        !st) {
      frameBuffers_.GiveBack(std::move(frame));
      counters_.RepliesDropped(metrics::Family::kIPv6, metrics::ReplyDropped::kFrameBuild).Add();
      return WrapErr(st, "constructing reply packet");
    }
    // The debug event's texts are kept only when it is written.
    if (!log::Enabled(log::Level::kDebug)) return SendReplyFrame(iface, std::move(frame), metrics::Family::kIPv6, [] {});
    return SendReplyFrame(iface, std::move(frame), metrics::Family::kIPv6, [vlan, mac = dst, iface] {
      log::AtDebug().Str("vlan", vlan).Str("dst", MacString(mac)).Str("interface", iface).Msg("Forwarded DHCPv6 reply to client");
    });
  };
  return plan;
}

}  // namespace tallowgate::relay
