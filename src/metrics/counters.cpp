/*
 * Maps the metric enums to their label texts and sizes the per-interface and per-server counter
 * tables once, from the configuration, so that counting later is an index into a fixed array.
 * FramesSentOn turns an interface name into its slot for the reply path.
 */
#include "metrics/counters.h"

namespace tallowgate::metrics {

// kIPv4 gives "ipv4"; every other value gives "ipv6".
std::string_view FamilyLabel(Family family) { return family == Family::kIPv4 ? "ipv4" : "ipv6"; }

std::string_view ReasonLabel(NotRelayed reason) {
  switch (reason) {
    case NotRelayed::kNoGiaddr: return "no_giaddr";
    case NotRelayed::kMalformed: return "malformed";
    case NotRelayed::kNotClientMessage: return "not_client_message";
    case NotRelayed::kRelayInfo: return "relay_info";
    case NotRelayed::kSendFailed: return "send_failed";
  }
  // Reached only by a value cast from outside the enum; each named reason has its own case.
  return "unknown";
}

std::string_view ReasonLabel(ReplyDropped reason) {
  switch (reason) {
    case ReplyDropped::kSender: return "sender";
    case ReplyDropped::kIngress: return "ingress";
    case ReplyDropped::kMalformed: return "malformed";
    case ReplyDropped::kNoRelayInfo: return "no_relay_info";
    case ReplyDropped::kNotForClient: return "not_for_client";
    case ReplyDropped::kForeignInterface: return "foreign_interface";
    case ReplyDropped::kFrameBuild: return "frame_build";
    case ReplyDropped::kSendFailed: return "send_failed";
  }
  return "unknown";
}

std::string_view ReasonLabel(RouteRemoval reason) {
  switch (reason) {
    case RouteRemoval::kExpired: return "expired";
    case RouteRemoval::kReleased: return "released";
    case RouteRemoval::kSwept: return "swept";
  }
  return "unknown";
}

Counters::Counters(std::vector<std::string> interfaces, std::vector<IPAddr> serversV4, std::vector<IPAddr> serversV6)
    : interfaces_(std::move(interfaces)), servers_{std::move(serversV4), std::move(serversV6)} {
  // Two slots per interface, one per family: with 3 interfaces there are 6 counters, and interface
  // 1's IPv6 count sits at 1*2+1=3.
  const size_t perInterface = interfaces_.size() * kFamilies;
  // Both families share one table: 2 IPv4 servers and 1 IPv6 server make 3 slots, with the IPv6
  // server at slot 2.
  const size_t servers = servers_[0].size() + servers_[1].size();
  captured_ = std::make_unique<Counter[]>(perInterface);
  sent_ = std::make_unique<Counter[]>(perInterface);
  relayed_ = std::make_unique<Counter[]>(servers);
  sendErrors_ = std::make_unique<Counter[]>(servers);
  received_ = std::make_unique<Counter[]>(servers);
}

Counter& Counters::FramesSentOn(std::string_view iface, Family family) {
  // The first matching name wins, so a name configured twice counts only on its first position's
  // slot.
  for (size_t i = 0; i < interfaces_.size(); ++i)
    if (interfaces_[i] == iface) return sent_[InterfaceSlot(i, family)];
  // No accessor of Counters reads nowhere_.
  return nowhere_;
}

}  // namespace tallowgate::metrics
