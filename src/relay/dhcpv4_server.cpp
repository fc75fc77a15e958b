// DHCPv4 from the server down to a customer VLAN.
#include "base/hwaddr.h"
#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"
#include "log/log.h"
#include "packet/construct.h"
#include "relay/relay.h"

namespace tallowgate::relay {

Result<Relay::ReplyPlan> Relay::PlanDHCPv4Server(std::span<const uint8_t> data, const UdpAddr& from) {
  if (!AcceptReply(from, metrics::Family::kIPv4)) return ReplyPlan{};

  // Read in place: the reply's fields and options as views into data,
  // which outlives the plan (HandleServerReply, HandleServerReplies); the
  // views stay valid as the turn's storage moves them.
  auto msg = dhcpv4::ReadReply(data);
  if (!msg) {
    counters_.RepliesDropped(metrics::Family::kIPv4, metrics::ReplyDropped::kMalformed).Add();
    return WrapErr(msg, "parsing DHCPv4 reply");
  }
  auto info = dhcpv4::ParseRelayInfo(*msg);
  if (!info) {
    counters_.RepliesDropped(metrics::Family::kIPv4, metrics::ReplyDropped::kNoRelayInfo).Add();
    log::AtWarn(limits_).Msg("DHCPv4 reply missing relay info");
    return ReplyPlan{};
  }
  std::string vlan = info->Tag.String();
  // Texts for events only when their level is on: every reply passes here.
  if (log::Enabled(log::Level::kDebug))
    log::AtDebug().Str("vlan", vlan).Str("type", dhcpv4::MessageTypeName(msg->MessageType)).Msg("Received DHCPv4 server reply");
  if (!dhcpv4::ShouldForwardToClient(*msg)) {
    counters_.RepliesDropped(metrics::Family::kIPv4, metrics::ReplyDropped::kNotForClient).Add();
    return ReplyPlan{};
  }

  std::string iface = ChooseDownstreamIface(info->DownstreamIface, info->InterfaceName, vlan);
  if (!AcceptDownstreamIface(iface, vlan)) {
    counters_.RepliesDropped(metrics::Family::kIPv4, metrics::ReplyDropped::kForeignInterface).Add();
    return ReplyPlan{};
  }

  // The route is in place before the client holds its lease; a failed
  // route never holds the reply back. An ACK to a DHCPINFORM grants no
  // address (yiaddr 0.0.0.0): nothing to route.
  ReplyPlan plan;
  auto ack = dhcpv4::ExtractAckDigest(*msg);
  if (ack && (!ack->YIAddr.IsValid() || ack->YIAddr.IsUnspecified())) ack.reset();
  if (ack) {
    if (log::Enabled(log::Level::kInfo))
      log::AtInfo()
          .Str("vlan", vlan)
          .Str("yiaddr", ack->YIAddr.String())
          .Str("giaddr", ack->GIAddr.String())
          .Dur("lease", ack->LeaseTime)
          .Msg("Intercepted DHCPACK");
    std::optional<IPAddr> source;
    if (const IPAddr* g = giaddrV4_.Find(info->Tag.Outer)) source = *g;
    // Links of another interface's customer get no route (logged); the
    // client still gets its reply, as after a failed route.
    bool linksExist = false;
    if (CustomerLinksBelongTo(info->Tag, iface, &linksExist)) {
      turnRoutes_.push_back({.Prefix = ack->YIAddr,
                             .PrefixLen = 32,
                             .PreferredSource = source,
                             .Outer = info->Tag.Outer,
                             .Inner = info->Tag.Inner,
                             .Parent = iface,
                             .MTU = config_.CustomerLinkMTUs(),
                             .Protocol = policy_.Protocol});
      plan.RouteCount = 1;
      plan.MayMakeLinks = !linksExist;
    } else {
      counters_.RoutesFailed(metrics::Family::kIPv4).Add();
    }
  }

  turnDHCPv4_.push_back(
      {.Msg = std::move(*msg), .Tag = info->Tag, .Vlan = std::move(vlan), .Iface = std::move(iface), .Ack = ack});
  plan.Finish = [this, slot = turnDHCPv4_.size() - 1](std::span<const netlink::RouteRequest> routes,
                                                      std::span<Result<int>> installed) {
    return FinishDHCPv4Server(turnDHCPv4_[slot], routes, installed);
  };
  return plan;
}

Status Relay::FinishDHCPv4Server(const DHCPv4Reply& reply, std::span<const netlink::RouteRequest> routes,
                                 std::span<Result<int>> installed) {
  const dhcpv4::ReplyView& msg = reply.Msg;
  const std::optional<dhcpv4::AckDigest>& ack = reply.Ack;
  const std::string& vlan = reply.Vlan;
  const std::string& iface = reply.Iface;
  if (!routes.empty()) {
    const netlink::RouteRequest& request = routes.front();
    const Result<int>& link = installed.front();
    if (!link) {
      counters_.RoutesFailed(metrics::Family::kIPv4).Add();
      log::AtError(limits_).Err(link.error()).Str("yiaddr", ack->YIAddr.String()).Msg("Failed to install route");
    } else {
      counters_.RoutesInstalled(metrics::Family::kIPv4).Add();
      if (log::Enabled(log::Level::kDebug))
        log::AtDebug()
            .Str("yiaddr", ack->YIAddr.String())
            .Str("vlan", vlan)
            .Str("interface", iface)
            .Msg("Installed IPv4 route");
      // Option 51 missing (read as 0) or infinite (RFC 2131 section
      // 3.3: all ones): the lease has no end, nor has its route.
      const bool endless = ack->LeaseTime.count() == 0 || ack->LeaseTime.count() == 0xffffffff;
      RouteInstalled(request, *link, endless ? std::nullopt : std::optional(ack->LeaseTime));
    }
  }

  const dhcpv4::ClientDestinationView dest = dhcpv4::GetClientDestination(msg);
  // Option 82 is the relay's own: the client never sees it (RFC 3046
  // section 2.2). The message is written again without it, straight from
  // the datagram's bytes, into a buffer reused from reply to reply.
  if (auto st = dhcpv4::EncodeWithoutRelayInfoInto(msg.Data, replyPayload_); !st)
    return WrapErr(st, "parsing DHCPv4 reply");
  const std::span<const uint8_t> payload = replyPayload_;
  std::vector<uint8_t> frame = frameBuffers_.Take();
  if (auto st = packet::ConstructReplyPacketIPv4Into(config_.MAC.HardwareAddr, dest.MAC, reply.Tag, msg.GIAddr, dest.IP,
                                                     payload, frame, config_.OuterTagEtherType());
      !st) {
    frameBuffers_.GiveBack(std::move(frame));
    counters_.RepliesDropped(metrics::Family::kIPv4, metrics::ReplyDropped::kFrameBuild).Add();
    return WrapErr(st, "constructing reply packet");
  }
  // The debug event's texts are kept only when it is written.
  if (!log::Enabled(log::Level::kDebug)) return SendReplyFrame(iface, std::move(frame), metrics::Family::kIPv4, [] {});
  return SendReplyFrame(iface, std::move(frame), metrics::Family::kIPv4, [vlan, mac = MacString(dest.MAC), iface] {
    log::AtDebug().Str("vlan", vlan).Str("dst", mac).Str("interface", iface).Msg("Forwarded DHCPv4 reply to client");
  });
}

}  // namespace tallowgate::relay
