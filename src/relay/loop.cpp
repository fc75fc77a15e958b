#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "base/stop_signal.h"

#include "log/log.h"
#include "relay/relay.h"
#include "relay/wait_set.h"

namespace tallowgate::relay {
namespace {

// A source whose read failed rests this long before the next try, so a
// failing interface or socket is retried steadily, not in a busy loop.
constexpr auto kReadErrorPause = std::chrono::milliseconds(100);
// After the captures' last frames, their drop counters are read once more
// this much later (libpcap's counters are read at most once a second while
// frames come).
constexpr auto kDropCheckDelay = std::chrono::milliseconds(1100);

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
  // One waker for every queue: the loop sleeps only when all are empty,
  // and a producer wakes it only then (while the loop is busy, a
  // notification is one atomic exchange).
  Waker waker;
  // A capture or a server socket that offers a descriptor is read by the
  // loop itself: it waits on all of them at once (WaitSet), so a message wakes
  // one thread, not a reader and then the loop, and is never copied into a
  // queue. Any other source (a fake) has a reader thread and a queue.
  // Nothing is lost inside either way: what the loop has not read yet waits
  // in the kernel (the capture's ring, the socket's receive buffer).
  struct ClientSource {
    PacketQueue* queue = nullptr;
    packet::Capture* capture = nullptr;
    bool readable = true;  // the wait said so, or the last read brought frames
    bool ended = false;
    std::chrono::steady_clock::time_point restUntil{};
  };
  struct ServerSource {
    DatagramReceiver* receiver;
    bool isV6;
    bool readable = true;
    std::chrono::steady_clock::time_point restUntil{};
    // One of the receiver's sockets (SocketFd), or -1: all of them, behind
    // ReadableFd.
    int socket = -1;
    int Fd() const { return socket < 0 ? receiver->ReadableFd() : receiver->SocketFd(static_cast<size_t>(socket)); }
  };
  std::vector<ClientSource> clients;
  std::vector<PacketQueue*> queues;
  for (const DownstreamPort& port : downstream_) {
    ClientSource source;
    source.capture = port.Frames.DirectCapture();
    if (source.capture == nullptr || source.capture->ReadableFd() < 0) {
      source.capture = nullptr;
      source.queue = &port.Frames.Packets(stop);
      source.queue->SetWaker(&waker);
      queues.push_back(source.queue);
    }
    clients.push_back(source);
  }
  // The packet queues belong to the captures and outlive the loop; they
  // must stop notifying this waker before it goes.
  struct Detach {
    std::vector<PacketQueue*>& queues;
    ~Detach() {
      for (PacketQueue* q : queues) q->SetWaker(nullptr);
    }
  } detach{queues};
  // What was recorded reaches the disk before the relay stops.
  struct FlushAtExit {
    Relay& relay;
    ~FlushAtExit() { relay.FlushRouteState(); }
  } flushAtExit{*this};
  // The limiters' reports of held-back warnings run on this loop's timers:
  // a kind that starts holding back wakes the loop to learn when (only a
  // reader thread's warning needs it: with every source read directly, the
  // loop writes them all itself and asks UntilReport before it sleeps).
  // Each downstream interface's outer-tag warnings have a limiter of their
  // own.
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
  std::vector<ServerSource> servers;
  std::vector<std::jthread> tasks;
  bool anyQueue = !queues.empty();
  for (auto [port, isV6] : {std::pair{&serverV4_, false}, std::pair{&serverV6_, true}}) {
    if (port->Receiver.ReadableFd() >= 0) {
      // Each socket waited on by itself: a datagram costs the read of its
      // own socket only.
      const size_t sockets = port->Receiver.SocketCount();
      if (sockets == 0) servers.push_back({&port->Receiver, isV6});
      for (size_t i = 0; i < sockets; ++i)
        servers.push_back({.receiver = &port->Receiver, .isV6 = isV6, .socket = static_cast<int>(i)});
      continue;
    }
    anyQueue = true;
    tasks.emplace_back([&, receiver = &port->Receiver, isV6] { ReadSocket(*receiver, isV6, stop, serverQueue, limits_); });
  }
  const bool anyDirect = !servers.empty() || clients.size() > queues.size();
  // The link notifications are read when the wait finds them, and once per
  // round that follows another without a wait: no empty read per lookup.
  // Such a round marks them waiting only once it has work: a round that
  // finds none goes to the wait, which watches their descriptor, so a lone
  // message wakes the loop without an empty read of them.
  const int linkFd = anyDirect ? kernel_.LinkNotificationFd() : -1;
  // The server sockets' notifications of the kernel's changes (for their
  // connected sockets) likewise: read when the wait finds them, and before
  // the sends of a round that follows another without a wait, instead of
  // before every send.
  struct WatchedChanges {
    DatagramSender* sender;
    int fd;
  };
  std::vector<WatchedChanges> watched;
  if (anyDirect)
    for (const ServerPort* port : {&serverV4_, &serverV6_})
      if (const int fd = port->Sender.WatchChanges(); fd >= 0) watched.push_back({&port->Sender, fd});
  bool polled = false;
  std::optional<StopSignal> stopSignal;
  if (anyDirect) stopSignal.emplace(stop);

  // Round robin over the downstream interfaces and the server replies, at
  // most kTurnBatch messages from each per round: a storm on one interface
  // fills its own ring (or queue), while every other source still has its
  // turn each round. Within a source, arrival order. Each batch is taken
  // in one read (or under one lock), into storage reused every round.
  std::vector<std::unique_ptr<packet::VlanTaggedPacket>> packets;
  const ForwardFailure clientError = [&](const packet::VlanTag& tag, const Error& error) {
    log::AtWarn(limits_).Err(error).Str("vlan", tag.String()).Msg("Error handling client packet");
  };
  const ReplyFailure serverError = [&](const Error& error, bool isV6) {
    log::AtWarn(limits_).Err(error).Bool("ipv6", isV6).Msg("Error handling server reply");
  };
  std::vector<ServerReply> replies;
  // The server replies of one turn, as HandleServerReplies takes them.
  std::vector<ServerDatagram> turn;
  turn.reserve(kTurnBatch);
  packets.reserve(kTurnBatch);
  replies.reserve(kTurnBatch);
  std::vector<int> fds;
  std::vector<bool> direct, ready;
  WaitSet waitSet;
  const std::chrono::microseconds aliveEvery = service.AliveInterval();
  auto nextAlive = std::chrono::steady_clock::now();
  // Kernel drops of a burst's end are read once the captures have been
  // quiet for a while, so an idle relay is not woken to look.
  constexpr auto kNoCheck = std::chrono::steady_clock::time_point::max();
  auto dropCheck = kNoCheck;
  // Frames were read since the last wait: the drop check moves to
  // kDropCheckDelay after the next one (timed from the wait's own clock
  // read, rather than a read of the clock for every batch of frames).
  bool framesSinceWait = false;
  while (!stop.stop_requested()) {
    if (aliveEvery.count() > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextAlive) {
        service.Alive();
        nextAlive = now + aliveEvery;
      }
    }
    for (log::EventLimiter* limiter : limiters) limiter->ReportHeldBack();
    bool linksMarked = linkFd < 0 || polled;
    bool changesRead = watched.empty() || polled;
    polled = false;
    const auto beforeWork = [&] {
      if (!linksMarked) {
        kernel_.LinkNotificationsWaiting();
        linksMarked = true;
      }
      if (!changesRead) {
        for (const WatchedChanges& w : watched) w.sender->ChangesWaiting();
        changesRead = true;
      }
    };
    bool handled = false;
    for (size_t index = 0; index < clients.size(); ++index) {
      ClientSource& source = clients[index];
      if (source.capture != nullptr) {
        if (!source.readable || source.ended) continue;
        const auto read = source.capture->ReadWaiting(packets, static_cast<int>(kTurnBatch));
        // A capture is read again while its reads bring frames, as a loop
        // that reads the ring until it is empty: frames that came while the
        // last ones were relayed are taken without a wait first, which
        // would find them waiting anyway. Only a read that finds the ring
        // empty sends the loop to wait for it.
        source.readable = read.Status == packet::Capture::ReadStatus::kRead && read.Frames > 0;
        if (read.Status == packet::Capture::ReadStatus::kEnd) source.ended = true;
        if (read.Status == packet::Capture::ReadStatus::kError)
          source.restUntil = std::chrono::steady_clock::now() + kReadErrorPause;
        if (read.Frames > 0) framesSinceWait = true;
      } else {
        source.queue->TryTakeBatch(packets, kTurnBatch);
      }
      if (packets.empty()) continue;
      handled = true;
      beforeWork();
      for (const auto& pkt : packets) {
        if (stop.stop_requested()) break;
        if (auto st = HandleClient(*pkt, static_cast<int>(index)); !st)
          clientError(pkt->Tag(), st.error());
      }
      // The capture parses its next frames into these packets again.
      if (source.capture != nullptr)
        source.capture->Recycle(packets);
      else
        packets.clear();
      // What this interface's turn relayed leaves together.
      SendForwards(clientError);
      if (stop.stop_requested()) return {};
    }
    for (ServerSource& source : servers) {
      if (!source.readable) continue;
      auto received = source.socket < 0 ? source.receiver->ReceiveWaiting(kTurnBatch, kReceiveBufferSize)
                                         : source.receiver->ReceiveWaitingOn(static_cast<size_t>(source.socket),
                                                                             kTurnBatch, kReceiveBufferSize);
      if (!received) {
        log::AtWarn(limits_).Err(received.error()).Msg(source.isV6 ? "Error reading DHCPv6 socket" : "Error reading DHCPv4 socket");
        source.readable = false;
        source.restUntil = std::chrono::steady_clock::now() + kReadErrorPause;
        continue;
      }
      source.readable = received->size() >= kTurnBatch;
      if (received->empty()) continue;
      handled = true;
      if (stop.stop_requested()) return {};
      beforeWork();
      turn.clear();
      for (const ReceivedDatagram& datagram : *received) turn.push_back({datagram.Data, &datagram.From, source.isV6});
      HandleServerReplies(turn, serverError);
    }
    if (anyQueue && serverQueue.TryTakeBatch(replies, kTurnBatch) > 0) {
      handled = true;
      if (stop.stop_requested()) return {};
      beforeWork();
      turn.clear();
      for (const ServerReply& reply : replies) turn.push_back({reply.data, &reply.from, reply.isV6});
      HandleServerReplies(turn, serverError);
      replies.clear();
    }
    if (const auto next = NextTimer(); next && *next <= Now()) {
      beforeWork();
      RunTimers();
    }
    if (handled) continue;
    // The deadlines of either wait: the watchdog, a report of held-back
    // warnings, the relay's next timer.
    std::optional<std::chrono::steady_clock::time_point> wake = NextTimer();
    auto until = [&](std::chrono::steady_clock::time_point t) {
      if (!wake || t < *wake) wake = t;
    };
    for (const log::EventLimiter* limiter : limiters)
      if (const auto at = ReportAt(*limiter)) until(*at);
    if (aliveEvery.count() > 0) until(nextAlive);
    if (!anyDirect) {
      if (wake)
        waker.WaitUntil(stop, *wake);
      else
        waker.Wait(stop);
      continue;
    }
    // Asleep until a descriptor is readable, a queue is notified,
    // stop is requested, or the next deadline: those above, the drop check
    // after a burst, the end of a failing source's rest.
    const auto now = std::chrono::steady_clock::now();
    if (framesSinceWait) {
      dropCheck = now + kDropCheckDelay;
      framesSinceWait = false;
    }
    if (dropCheck != kNoCheck) {
      if (now >= dropCheck) {
        for (ClientSource& source : clients)
          if (source.capture != nullptr && !source.ended) source.capture->CheckDrops();
        dropCheck = kNoCheck;
      } else {
        until(dropCheck);
      }
    }
    // The captures are polled directly while they bring frames (until the
    // drop check after their last ones), and kept with the rest otherwise
    // (WaitSet).
    const bool capturesBusy = dropCheck != kNoCheck;
    // Written in place, then cut to what was written: the vectors keep
    // their room from wait to wait.
    const size_t most = 3 + watched.size() + clients.size() + servers.size();
    fds.resize(most);
    direct.resize(most);
    size_t at = 0;
    fds[at++] = stopSignal->Fd();
    if (anyQueue) fds[at++] = waker.PollFd();
    if (linkFd >= 0) fds[at++] = linkFd;
    const size_t changesAt = at;
    for (const WatchedChanges& w : watched) fds[at++] = w.fd;
    const size_t first = at;
    for (size_t k = 0; k < first; ++k) direct[k] = false;
    for (ClientSource& source : clients) {
      if (source.capture == nullptr || source.ended) continue;
      if (source.restUntil > now) {
        until(source.restUntil);
        fds[at] = -1;
      } else {
        fds[at] = source.capture->ReadableFd();
      }
      direct[at++] = capturesBusy;
    }
    for (ServerSource& source : servers) {
      if (source.restUntil > now) {
        until(source.restUntil);
        fds[at] = -1;
      } else {
        fds[at] = source.Fd();
      }
      direct[at++] = false;
    }
    fds.resize(at);
    direct.resize(at);
    int timeout = -1;
    if (wake) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
    }
    if (anyQueue && !waker.BeginPoll()) continue;
    waitSet.Watch(fds, direct);
    waitSet.Wait(timeout, ready);
    if (anyQueue) waker.EndPoll();
    polled = true;
    if (linkFd >= 0 && ready[changesAt - 1]) kernel_.LinkNotificationsReadable();
    for (size_t k = 0; k < watched.size(); ++k)
      if (ready[changesAt + k]) watched[k].sender->ChangesWaiting();
    at = first;
    for (ClientSource& source : clients) {
      if (source.capture == nullptr || source.ended) continue;
      // Errors and hang-ups are read too: the read says what they are.
      if (ready[at++]) source.readable = true;
    }
    for (ServerSource& source : servers)
      if (ready[at++]) source.readable = true;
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

Result<Relay::ReplyPlan> Relay::PlanServerReply(std::span<const uint8_t> data, const UdpAddr& from, bool isV6) {
  if (isV6) return PlanDHCPv6Server(data, from);
  return PlanDHCPv4Server(data, from);
}

Status Relay::HandleServerReply(std::span<const uint8_t> data, const UdpAddr& from, bool isV6) {
  // A turn of one: a reply fails at most once (its checks, its frame's
  // build or its frame's send).
  const ServerDatagram datagram{data, &from, isV6};
  std::optional<Error> failed;
  HandleServerReplies(std::span(&datagram, 1), [&](const Error& error, bool) {
    if (!failed) failed = error;
  });
  if (failed) return Fail(std::move(*failed));
  return {};
}

void Relay::HandleServerReplies(std::span<const ServerDatagram> replies, const ReplyFailure& onFailure) {
  // Storage of the relay's own, reused from turn to turn; empty between turns.
  std::vector<PendingReply>& pending = pendingReplies_;
  std::vector<netlink::RouteRequest>& routes = turnRoutes_;
  const auto finish = [&] {
    std::vector<Result<int>>& installed = turnInstalled_;
    installed.clear();
    if (!routes.empty()) kernel_.AddRoutesInto(routes, installed);
    size_t at = 0;
    // The reply frames leave together once every reply is finished.
    for (PendingReply& reply : pending) {
      const size_t count = reply.Plan.RouteCount;
      if (auto st = reply.Plan.Finish(std::span(routes).subspan(at, count), std::span(installed).subspan(at, count)); !st)
        onFailure(st.error(), reply.IsV6);
      at += count;
    }
    SendGatheredFrames(onFailure);
    pending.clear();
    turnDHCPv4_.clear();
    routes.clear();
  };
  for (const ServerDatagram& datagram : replies) {
    // The plan puts its routes at the end of the turn's; a reply that ends
    // at its checks leaves none behind.
    const size_t routesBefore = routes.size();
    auto plan = PlanServerReply(datagram.Data, *datagram.From, datagram.IsV6);
    if (!plan || !plan->Finish) routes.resize(routesBefore);
    if (!plan) {
      onFailure(plan.error(), datagram.IsV6);
      continue;
    }
    if (!plan->Finish) continue;
    const bool mayMakeLinks = plan->MayMakeLinks;
    pending.push_back({std::move(*plan), datagram.IsV6});
    if (mayMakeLinks) finish();
  }
  finish();
}

}  // namespace tallowgate::relay
