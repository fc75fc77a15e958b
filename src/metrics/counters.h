// The relay's live counters: what arrived on each downstream interface,
// what was relayed to which server, what came back, what was dropped and
// why, and what the kernel was asked to do.
//
// Counting sits on the packet path, so a count is a relaxed atomic
// increment and nothing more: no lock, no allocation, no label lookup by
// text. The tables are sized once, at construction, from the configured
// interfaces and servers; the scrape thread reads them when it is asked
// (collector.h) and never writes. Any thread may count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipaddr.h"

namespace tallowgate::metrics {

// One monotonically increasing count.
class Counter {
 public:
  void Add(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Label "family": "ipv4" (DHCPv4) or "ipv6" (DHCPv6).
enum class Family : uint8_t { kIPv4, kIPv6 };
inline constexpr size_t kFamilies = 2;
std::string_view FamilyLabel(Family family);

// Why a captured client frame was not relayed (label "reason").
enum class NotRelayed : uint8_t {
  kNoGiaddr,          // "no_giaddr": the customer VLAN has no giaddr
  kMalformed,         // "malformed": the payload is not a DHCP message
  kNotClientMessage,  // "not_client_message": a server's message type from the customer side
  kRelayInfo,         // "relay_info": the relay information could not be added
  kSendFailed,        // "send_failed": no server could be sent the message
};
inline constexpr size_t kNotRelayedReasons = 5;
std::string_view ReasonLabel(NotRelayed reason);

// Why a datagram on a server socket did not reach a client (label
// "reason").
enum class ReplyDropped : uint8_t {
  kSender,            // "sender": not from a configured server
  kIngress,           // "ingress": arrived on an interface its sender is not reached through
  kMalformed,         // "malformed": not a DHCP message
  kNoRelayInfo,       // "no_relay_info": no usable relay information
  kNotForClient,      // "not_for_client": a message type that is not delivered to clients
  kForeignInterface,  // "foreign_interface": names a downstream interface the relay does not serve
  kFrameBuild,        // "frame_build": the reply frame could not be built
  kSendFailed,        // "send_failed": the frame could not be sent
};
inline constexpr size_t kReplyDroppedReasons = 8;
std::string_view ReasonLabel(ReplyDropped reason);

// Why the relay took a route away (label "reason").
enum class RouteRemoval : uint8_t {
  kExpired,   // "expired": its lease ended (and the grace after it)
  kReleased,  // "released": its client released or declined the address
  kSwept,     // "swept": in the kernel with the relay's protocol at start-up, but not recorded
};
inline constexpr size_t kRouteRemovalReasons = 3;
std::string_view ReasonLabel(RouteRemoval reason);

// A value that goes up and down, such as the routes held now.
class Gauge {
 public:
  void Set(int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

class Counters {
 public:
  // interfaces: the downstream interfaces in configured order (their
  // position is the capture index); serversV4, serversV6: the configured
  // servers in order (their position is the server index).
  Counters(std::vector<std::string> interfaces, std::vector<IPAddr> serversV4, std::vector<IPAddr> serversV6);
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  // Every count has a writable form for the relay and a read-only one for
  // the scrape, with the same indexes.

  // A client frame handed to the relay by the capture at this index.
  Counter& FramesCaptured(size_t iface, Family family) { return captured_[InterfaceSlot(iface, family)]; }
  const Counter& FramesCaptured(size_t iface, Family family) const { return captured_[InterfaceSlot(iface, family)]; }
  Counter& NotRelayedFrames(Family family, NotRelayed reason) { return notRelayed_[ReasonSlot(family, reason)]; }
  const Counter& NotRelayedFrames(Family family, NotRelayed reason) const {
    return notRelayed_[ReasonSlot(family, reason)];
  }
  // A message sent to the server at this index, and a send to it that
  // failed.
  Counter& Relayed(Family family, size_t server) { return relayed_[ServerSlot(family, server)]; }
  const Counter& Relayed(Family family, size_t server) const { return relayed_[ServerSlot(family, server)]; }
  Counter& SendErrors(Family family, size_t server) { return sendErrors_[ServerSlot(family, server)]; }
  const Counter& SendErrors(Family family, size_t server) const { return sendErrors_[ServerSlot(family, server)]; }
  // A datagram from the server at this index.
  Counter& RepliesReceived(Family family, size_t server) { return received_[ServerSlot(family, server)]; }
  const Counter& RepliesReceived(Family family, size_t server) const { return received_[ServerSlot(family, server)]; }
  Counter& RepliesDropped(Family family, ReplyDropped reason) { return repliesDropped_[ReasonSlot(family, reason)]; }
  const Counter& RepliesDropped(Family family, ReplyDropped reason) const {
    return repliesDropped_[ReasonSlot(family, reason)];
  }
  // A reply frame sent on the downstream interface of that name (a short
  // walk over the configured names). A name that is not configured has no
  // capture to send on; it counts nowhere.
  Counter& FramesSentOn(std::string_view iface, Family family);
  const Counter& FramesSent(size_t iface, Family family) const { return sent_[InterfaceSlot(iface, family)]; }
  Counter& RoutesInstalled(Family family) { return routesInstalled_[Index(family)]; }
  const Counter& RoutesInstalled(Family family) const { return routesInstalled_[Index(family)]; }
  Counter& RoutesFailed(Family family) { return routesFailed_[Index(family)]; }
  const Counter& RoutesFailed(Family family) const { return routesFailed_[Index(family)]; }
  // Routes the relay installed and has not removed (those without end
  // included).
  Gauge& RoutesHeld(Family family) { return routesHeld_[Index(family)]; }
  const Gauge& RoutesHeld(Family family) const { return routesHeld_[Index(family)]; }
  Counter& RoutesRemoved(Family family, RouteRemoval reason) { return routesRemoved_[ReasonSlot(family, reason)]; }
  const Counter& RoutesRemoved(Family family, RouteRemoval reason) const {
    return routesRemoved_[ReasonSlot(family, reason)];
  }
  // Recorded routes put back into the kernel at start-up.
  Counter& RoutesRestored(Family family) { return routesRestored_[Index(family)]; }
  const Counter& RoutesRestored(Family family) const { return routesRestored_[Index(family)]; }
  // Writes of the route state file that failed.
  Counter& RouteStateWriteFailures() { return routeStateWriteFailures_; }
  const Counter& RouteStateWriteFailures() const { return routeStateWriteFailures_; }

  const std::vector<std::string>& Interfaces() const { return interfaces_; }
  const std::vector<IPAddr>& Servers(Family family) const { return servers_[Index(family)]; }

 private:
  static size_t Index(Family family) { return static_cast<size_t>(family); }
  static size_t InterfaceSlot(size_t iface, Family family) { return iface * kFamilies + Index(family); }
  static size_t ReasonSlot(Family family, NotRelayed reason) {
    return Index(family) * kNotRelayedReasons + static_cast<size_t>(reason);
  }
  static size_t ReasonSlot(Family family, ReplyDropped reason) {
    return Index(family) * kReplyDroppedReasons + static_cast<size_t>(reason);
  }
  static size_t ReasonSlot(Family family, RouteRemoval reason) {
    return Index(family) * kRouteRemovalReasons + static_cast<size_t>(reason);
  }
  // IPv4 servers first, then IPv6 servers, in one table.
  size_t ServerSlot(Family family, size_t server) const {
    return family == Family::kIPv4 ? server : servers_[0].size() + server;
  }

  std::vector<std::string> interfaces_;
  std::vector<IPAddr> servers_[kFamilies];
  std::unique_ptr<Counter[]> captured_, sent_;                 // interface x family
  std::unique_ptr<Counter[]> relayed_, sendErrors_, received_;  // server slot
  Counter notRelayed_[kFamilies * kNotRelayedReasons];
  Counter repliesDropped_[kFamilies * kReplyDroppedReasons];
  Counter routesInstalled_[kFamilies], routesFailed_[kFamilies];
  Gauge routesHeld_[kFamilies];
  Counter routesRemoved_[kFamilies * kRouteRemovalReasons];
  Counter routesRestored_[kFamilies];
  Counter routeStateWriteFailures_;
  Counter nowhere_;  // FramesSent of an interface that is not configured
};

}  // namespace tallowgate::metrics
