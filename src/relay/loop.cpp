#include <chrono>
#include <random>
#include <thread>

#include "log/log.h"
#include "relay/relay.h"

namespace tallowgate::relay {
namespace {

// Moves a capture's parsed frames into the client queue, tagged with the
// capture's index. Never drops: when the client queue is full it waits,
// the capture's own queues fill, and the kernel's buffer takes the loss.
void forward(PacketSource& source, std::stop_token stop, BoundedQueue<clientPacket>& clients, int index) {
  PacketQueue& packets = source.Packets(stop);
  // One packet at a time: while the client queue is full this task holds a
  // single packet and the capture's own queues take the backlog.
  while (auto pkt = packets.Take(stop))
    if (!clients.Put(clientPacket{std::move(*pkt), index}, stop)) return;
}

// Reads one server socket into the server queue. The buffer is reused;
// each datagram is copied once into a buffer of its own length.
void readSocket(DatagramReceiver& socket, bool isV6, std::stop_token stop, BoundedQueue<serverReply>& replies,
                log::EventLimiter& limits) {
  std::vector<uint8_t> buffer(relay::kReceiveBufferSize);
  while (true) {
    UdpAddr from;
    bool stopped = false;
    auto n = socket.ReceiveFrom(buffer, &from, stop, &stopped);
    if (stopped || stop.stop_requested()) return;
    if (!n) {
      log::Warn(limits).Err(n.error()).Msg(isV6 ? "Error reading DHCPv6 socket" : "Error reading DHCPv4 socket");
      continue;
    }
    serverReply reply{std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(*n)), std::move(from),
                      isV6};
    if (!replies.Put(std::move(reply), stop)) return;
  }
}

}  // namespace

Status relay::runLoop(std::stop_token stop, ServiceNotifier& service) {
  // The queues outlive the tasks (declared first, destroyed last); every
  // task ends on its own once stop is requested, so the joins are short.
  Waker waker;
  BoundedQueue<clientPacket> clientQueue(kClientQueueCapacity);
  BoundedQueue<serverReply> serverQueue(kServerQueueCapacity);
  clientQueue.SetWaker(&waker);
  serverQueue.SetWaker(&waker);
  std::vector<std::jthread> tasks;
  for (size_t i = 0; i < captures.size(); ++i)
    tasks.emplace_back([&, i] { forward(*captures[i], stop, clientQueue, static_cast<int>(i)); });
  if (readerV4) tasks.emplace_back([&] { readSocket(*readerV4, false, stop, serverQueue, limits); });
  if (readerV6) tasks.emplace_back([&] { readSocket(*readerV6, true, stop, serverQueue, limits); });

  // No source has priority: each ready one is equally likely at every turn.
  std::minstd_rand rng(std::random_device{}());
  enum Source { kServer, kClient, kStop };
  const std::chrono::microseconds aliveEvery = service.AliveInterval();
  auto nextAlive = std::chrono::steady_clock::now();
  while (true) {
    if (aliveEvery.count() > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextAlive) {
        service.Alive();
        nextAlive = now + aliveEvery;
      }
    }
    Source ready[3];
    int count = 0;
    if (!serverQueue.Empty()) ready[count++] = kServer;
    if (!clientQueue.Empty()) ready[count++] = kClient;
    if (stop.stop_requested()) ready[count++] = kStop;
    if (count == 0) {
      if (aliveEvery.count() > 0)
        waker.WaitUntil(stop, nextAlive);
      else
        waker.Wait(stop);
      continue;
    }
    switch (ready[std::uniform_int_distribution<int>(0, count - 1)(rng)]) {
      case kStop:
        return {};
      case kClient: {
        auto item = clientQueue.TryTake();
        if (!item) break;
        if (auto st = handleClientPacket(*item->pkt, item->iface); !st)
          log::Warn(limits).Err(st.error()).Str("vlan", item->pkt->Tag().String()).Msg("Error handling client packet");
        break;
      }
      case kServer: {
        auto item = serverQueue.TryTake();
        if (!item) break;
        if (auto st = handleServerReply(item->data, item->from, item->isV6); !st)
          log::Warn(limits).Err(st.error()).Bool("ipv6", item->isV6).Msg("Error handling server reply");
        break;
      }
    }
  }
}

Status relay::handleClientPacket(const packet::VlanTaggedPacket& pkt, int ifaceIdx) {
  if (pkt.DstPort() == packet::DHCPv6ServerPort) return handleDHCPv6Client(pkt, ifaceIdx, pkt.Tag().Outer);
  return handleDHCPv4Client(pkt, ifaceIdx, pkt.Tag().Outer);
}

Status relay::handleServerReply(std::span<const uint8_t> data, const UdpAddr& from, bool isV6) {
  if (isV6) return handleDHCPv6Server(data, from);
  return handleDHCPv4Server(data, from);
}

}  // namespace tallowgate::relay
