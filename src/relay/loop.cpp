#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "log/log.h"
#include "relay/relay.h"

namespace tallowgate::relay {
namespace {

// Element of the server queue: a private copy of one datagram.
struct ServerReply {
  std::vector<uint8_t> data;
  UdpAddr from;
  bool isV6 = false;
};

// Reads one server socket into the server queue. The buffer is reused;
// each datagram is copied once into a buffer of its own length.
void ReadSocket(DatagramReceiver& socket, bool isV6, std::stop_token stop, BoundedQueue<ServerReply>& replies,
                log::EventLimiter& limits) {
  std::vector<uint8_t> buffer(Relay::kReceiveBufferSize);
  while (true) {
    UdpAddr from;
    bool stopped = false;
    auto n = socket.ReceiveFrom(buffer, &from, stop, &stopped);
    if (stopped || stop.stop_requested()) return;
    if (!n) {
      log::AtWarn(limits).Err(n.error()).Msg(isV6 ? "Error reading DHCPv6 socket" : "Error reading DHCPv4 socket");
      continue;
    }
    ServerReply reply{std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(*n)), std::move(from),
                      isV6};
    if (!replies.Put(std::move(reply), stop)) return;
  }
}

// When the rate limit's report of held-back warnings is due, by the steady
// clock; nothing while nothing is held back.
std::optional<std::chrono::steady_clock::time_point> ReportAt(const log::EventLimiter& limits) {
  const auto until = limits.UntilReport();
  if (!until) return std::nullopt;
  return std::chrono::steady_clock::now() + std::max(*until, std::chrono::nanoseconds(0));
}

}  // namespace

Status Relay::RunLoop(std::stop_token stop, ServiceNotifier& service) {
  // One waker for every source: the loop sleeps only when all are empty,
  // and a producer wakes it only then (while the loop is busy, a
  // notification is one atomic exchange).
  Waker waker;
  std::vector<PacketQueue*> clients;
  for (const DownstreamPort& port : downstream_) {
    PacketQueue& packets = port.Frames.Packets(stop);
    packets.SetWaker(&waker);
    clients.push_back(&packets);
  }
  // The packet queues belong to the captures and outlive the loop; they
  // must stop notifying this waker before it goes.
  struct Detach {
    std::vector<PacketQueue*>& queues;
    ~Detach() {
      for (PacketQueue* q : queues) q->SetWaker(nullptr);
    }
  } detach{clients};
  // What was recorded reaches the disk before the relay stops.
  struct FlushAtExit {
    Relay& relay;
    ~FlushAtExit() { relay.FlushRouteState(); }
  } flushAtExit{*this};
  // The limiters' reports of held-back warnings run on this loop's timers:
  // a kind that starts holding back wakes the loop to learn when. Each
  // downstream interface's outer-tag warnings have a limiter of their own.
  std::vector<log::EventLimiter*> limiters{&limits_};
  for (const auto& perIface : outerTagLimits_) limiters.push_back(perIface.get());
  for (log::EventLimiter* limiter : limiters) limiter->WakeOnHoldBack([&waker] { waker.Notify(); });
  struct Unhook {
    std::vector<log::EventLimiter*>& limiters;
    ~Unhook() {
      for (log::EventLimiter* limiter : limiters) limiter->WakeOnHoldBack({});
    }
  } unhook{limiters};
  // The server queue outlives its reader tasks (declared first, destroyed
  // last); both end on their own once stop is requested.
  BoundedQueue<ServerReply> serverQueue(kServerQueueCapacity);
  serverQueue.SetWaker(&waker);
  std::vector<std::jthread> tasks;
  tasks.emplace_back([&] { ReadSocket(serverV4_.Receiver, false, stop, serverQueue, limits_); });
  tasks.emplace_back([&] { ReadSocket(serverV6_.Receiver, true, stop, serverQueue, limits_); });

  // Round robin over the downstream interfaces and the server replies, at
  // most kTurnBatch messages from each per round: a storm on one interface
  // fills its own queue and the kernel ring behind it, while every other
  // source still has its turn each round. Within a source, arrival order.
  // Each batch is taken under one lock, into storage reused every round.
  std::vector<std::unique_ptr<packet::VlanTaggedPacket>> packets;
  const ForwardFailure clientError = [&](const packet::VlanTag& tag, const Error& error) {
    log::AtWarn(limits_).Err(error).Str("vlan", tag.String()).Msg("Error handling client packet");
  };
  std::vector<ServerReply> replies;
  packets.reserve(kTurnBatch);
  replies.reserve(kTurnBatch);
  const std::chrono::microseconds aliveEvery = service.AliveInterval();
  auto nextAlive = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    if (aliveEvery.count() > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextAlive) {
        service.Alive();
        nextAlive = now + aliveEvery;
      }
    }
    for (log::EventLimiter* limiter : limiters) limiter->ReportHeldBack();
    bool handled = false;
    for (size_t index = 0; index < clients.size(); ++index) {
      if (clients[index]->TryTakeBatch(packets, kTurnBatch) == 0) continue;
      handled = true;
      for (const auto& pkt : packets) {
        if (stop.stop_requested()) break;
        if (auto st = HandleClient(*pkt, static_cast<int>(index)); !st)
          clientError(pkt->Tag(), st.error());
      }
      packets.clear();
      // What this interface's turn relayed leaves together.
      SendForwards(clientError);
      if (stop.stop_requested()) return {};
    }
    if (serverQueue.TryTakeBatch(replies, kTurnBatch) > 0) {
      handled = true;
      for (const ServerReply& reply : replies) {
        if (stop.stop_requested()) return {};
        if (auto st = HandleServerReply(reply.data, reply.from, reply.isV6); !st)
          log::AtWarn(limits_).Err(st.error()).Bool("ipv6", reply.isV6).Msg("Error handling server reply");
      }
      replies.clear();
    }
    RunTimers();
    if (handled) continue;
    // Asleep until a message comes or the watchdog, a report of held-back
    // warnings or the relay's next timer is due: never woken for nothing.
    std::optional<std::chrono::steady_clock::time_point> wake = NextTimer();
    const auto earlier = [&wake](std::optional<std::chrono::steady_clock::time_point> at) {
      if (at && (!wake || *at < *wake)) wake = at;
    };
    for (const log::EventLimiter* limiter : limiters) earlier(ReportAt(*limiter));
    if (aliveEvery.count() > 0) earlier(nextAlive);
    if (wake)
      waker.WaitUntil(stop, *wake);
    else
      waker.Wait(stop);
  }
  return {};
}

Status Relay::HandleClientPacket(const packet::VlanTaggedPacket& pkt, int ifaceIndex) {
  Status handled = HandleClient(pkt, ifaceIndex);
  std::optional<Error> failed;
  SendForwards([&](const packet::VlanTag&, const Error& error) { failed = error; });
  if (!handled) return handled;
  if (failed) return Fail(std::move(*failed));
  return {};
}

Status Relay::HandleClient(const packet::VlanTaggedPacket& pkt, int ifaceIndex) {
  const bool v6 = pkt.DstPort() == packet::DHCPv6ServerPort;
  counters_.FramesCaptured(static_cast<size_t>(ifaceIndex), v6 ? metrics::Family::kIPv6 : metrics::Family::kIPv4).Add();
  CheckOuterTag(pkt, ifaceIndex);
  if (v6) return HandleDHCPv6Client(pkt, ifaceIndex, pkt.Tag().Outer);
  return HandleDHCPv4Client(pkt, ifaceIndex, pkt.Tag().Outer);
}

Status Relay::HandleServerReply(std::span<const uint8_t> data, const UdpAddr& from, bool isV6) {
  if (isV6) return HandleDHCPv6Server(data, from);
  return HandleDHCPv4Server(data, from);
}

}  // namespace tallowgate::relay
