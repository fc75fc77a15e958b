#include <chrono>
#include <random>
#include <thread>

#include "log/log.h"
#include "relay/relay.h"

namespace tallowgate::relay {
namespace {

// Element of the client queue. The packet's ownership travels with it.
struct ClientPacket {
  std::unique_ptr<packet::VlanTaggedPacket> pkt;
  int iface = 0;  // capture index = position in downstream_interfaces
};

// Element of the server queue: a private copy of one datagram.
struct ServerReply {
  std::vector<uint8_t> data;
  UdpAddr from;
  bool isV6 = false;
};

// Moves a capture's parsed frames into the client queue, tagged with the
// capture's index. Never drops: when the client queue is full it waits,
// the capture's own queues fill, and the kernel's buffer takes the loss.
void Forward(PacketSource& source, std::stop_token stop, BoundedQueue<ClientPacket>& clients, int index) {
  PacketQueue& packets = source.Packets(stop);
  // One packet at a time: while the client queue is full this task holds a
  // single packet and the capture's own queues take the backlog.
  while (auto pkt = packets.Take(stop))
    if (!clients.Put(ClientPacket{std::move(*pkt), index}, stop)) return;
}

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

}  // namespace

Status Relay::RunLoop(std::stop_token stop, ServiceNotifier& service) {
  // The queues outlive the tasks (declared first, destroyed last); every
  // task ends on its own once stop is requested, so the joins are short.
  Waker waker;
  BoundedQueue<ClientPacket> clientQueue(kClientQueueCapacity);
  BoundedQueue<ServerReply> serverQueue(kServerQueueCapacity);
  clientQueue.SetWaker(&waker);
  serverQueue.SetWaker(&waker);
  std::vector<std::jthread> tasks;
  for (size_t i = 0; i < downstream_.size(); ++i)
    tasks.emplace_back([&, i] { Forward(downstream_[i].Frames, stop, clientQueue, static_cast<int>(i)); });
  tasks.emplace_back([&] { ReadSocket(serverV4_.Receiver, false, stop, serverQueue, limits_); });
  tasks.emplace_back([&] { ReadSocket(serverV6_.Receiver, true, stop, serverQueue, limits_); });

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
        if (auto st = HandleClientPacket(*item->pkt, item->iface); !st)
          log::AtWarn(limits_).Err(st.error()).Str("vlan", item->pkt->Tag().String()).Msg("Error handling client packet");
        break;
      }
      case kServer: {
        auto item = serverQueue.TryTake();
        if (!item) break;
        if (auto st = HandleServerReply(item->data, item->from, item->isV6); !st)
          log::AtWarn(limits_).Err(st.error()).Bool("ipv6", item->isV6).Msg("Error handling server reply");
        break;
      }
    }
  }
}

Status Relay::HandleClientPacket(const packet::VlanTaggedPacket& pkt, int ifaceIndex) {
  if (pkt.DstPort() == packet::DHCPv6ServerPort) return HandleDHCPv6Client(pkt, ifaceIndex, pkt.Tag().Outer);
  return HandleDHCPv4Client(pkt, ifaceIndex, pkt.Tag().Outer);
}

Status Relay::HandleServerReply(std::span<const uint8_t> data, const UdpAddr& from, bool isV6) {
  if (isV6) return HandleDHCPv6Server(data, from);
  return HandleDHCPv4Server(data, from);
}

}  // namespace tallowgate::relay
