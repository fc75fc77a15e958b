// A server socket's connected sockets, one per unicast server.
//
// On a socket that is not connected, the kernel looks up the route of every
// datagram it sends and chooses its source address (RFC 6724 for IPv6)
// each time; on a connected one it keeps both, and rechecks the route only
// when the routing tables change. A connected socket keeps its source
// address for as long as it stays connected, however, even after that
// address is gone from the host: the choice is made again (disconnect,
// connect) whenever the kernel tells of a change to addresses, routes or
// links.
#include "relay/udp.h"

#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "netlink/route_dump.h"

namespace tallowgate::relay {
namespace {

// A socket for one server, bound to port on every address beside the
// listening socket (SO_REUSEADDR on both), the arrival interface of each
// datagram reported as on the listening socket; an IPv6 one is IPv6 only.
Result<int> OpenPeer(bool v6, uint16_t port) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return Fail(Error::FromErrno(errno).Wrap("socket"));
  int one = 1;
  sockaddr_storage any{};
  socklen_t anyLength;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&any);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    sa->sin6_addr = in6addr_any;
    anyLength = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&any);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    sa->sin_addr.s_addr = htonl(INADDR_ANY);
    anyLength = sizeof *sa;
  }
  const char* failed = nullptr;
  if (v6 && setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0)
    failed = "setting IPV6_RECVPKTINFO";
  else if (v6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    failed = "setting IPV6_V6ONLY";
  else if (!v6 && setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0)
    failed = "setting IP_PKTINFO";
  else if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    failed = "setting SO_REUSEADDR";
  else if (bind(fd, reinterpret_cast<sockaddr*>(&any), anyLength) != 0)
    failed = "bind";
  if (failed) {
    Error e = Error::FromErrno(errno).Wrap(failed);
    close(fd);
    return Fail(e);
  }
  // A server's replies wait here now, a burst of them as on the listening
  // socket.
  int want = static_cast<int>(UdpSocket::kReceiveBufferBytes);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  return fd;
}

// Worth a socket of its own: a unicast address beyond the link, of the
// socket's family. Multicast and broadcast destinations and link-local
// ones (whose zone the listening socket does not use either) stay on the
// listening socket; so does a directed broadcast, which the kernel refuses
// to connect to (no SO_BROADCAST).
bool Connectable(const UdpAddr& server, bool v6) {
  if (server.IP.IsMulticast() || server.IP.IsUnspecified()) return false;
  if (!v6) return server.IP.Is4() && server.IP != IPAddr::V4(255, 255, 255, 255);
  if (!server.IP.Is6() || server.IP.Is4In6()) return false;
  const auto bytes = server.IP.As16();
  return !(bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
}

// Keeps the kernel from queueing, for notifications, the routes of
// protocol: the relay's own customer routes, one for every lease it
// grants, which never lead to a server. A notification datagram holds one
// message; its type and the route's protocol sit at fixed offsets (the
// type in host order, which the filter's 16-bit load reads in network
// order: hence htons). Anything else passes. A kernel that refuses the
// filter leaves those routes to be read and passed over: no harm but their
// cost.
void DropRoutesOf(int fd, uint8_t protocol) {
  constexpr uint32_t kProtocolAt = NLMSG_HDRLEN + offsetof(rtmsg, rtm_protocol);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, offsetof(nlmsghdr, nlmsg_type)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_NEWROUTE), 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_DELROUTE), 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kProtocolAt, 0, 3),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kProtocolAt),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, protocol, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

}  // namespace

Status UdpSocket::ConnectServers(std::span<const UdpAddr> servers, std::optional<uint8_t> ownRouteProtocol) {
  const bool v6 = family_ == Family::kIPv6Only;
  const uint16_t port = LocalPort();
  int one = 1;
  std::vector<Peer> peers;
  bool shared = false;
  // On failure the listening socket is left as Bind made it.
  auto closeAll = [&] {
    for (Peer& peer : peers) close(peer.Fd);
    int zero = 0;
    if (shared) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &zero, sizeof zero);
  };
  for (const UdpAddr& server : servers) {
    if (!Connectable(server, v6)) continue;
    Peer peer;
    peer.Server = {server.IP.WithoutZone(), server.Port, 0};
    if (!Destination(peer.Server, &peer.Address, &peer.AddressLength)) continue;
    const bool known = std::ranges::any_of(peers, [&](const Peer& p) {
      return p.Server.Port == peer.Server.Port && p.Server.IP == peer.Server.IP;
    });
    if (known) continue;
    // The listening socket must allow the port's second socket first.
    if (!shared) {
      if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return Fail(Error::FromErrno(errno).Wrap("setting SO_REUSEADDR"));
      shared = true;
    }
    auto fd = OpenPeer(v6, port);
    if (!fd) {
      closeAll();
      return Fail(fd.error().Wrap("socket for server " + server.IP.String()));
    }
    peer.Fd = *fd;
    peers.push_back(peer);
  }
  if (peers.empty()) return {};
  int changes = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = v6 ? RTMGRP_LINK | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE | (1u << (RTNLGRP_IPV6_RULE - 1))
                       : RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | (1u << (RTNLGRP_IPV4_RULE - 1));
  if (changes < 0 || bind(changes, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
    Error e = Error::FromErrno(errno).Wrap("rtnetlink notifications");
    if (changes >= 0) close(changes);
    closeAll();
    return Fail(e);
  }
  if (ownRouteProtocol) DropRoutesOf(changes, *ownRouteProtocol);
  // Routes may use nexthop objects, which change without a route
  // notification; a kernel without them refuses the group, harmlessly.
  int nexthops = RTNLGRP_NEXTHOP;
  setsockopt(changes, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &nexthops, sizeof nexthops);
  int poller = epoll_create1(EPOLL_CLOEXEC);
  bool added = poller >= 0;
  epoll_event ready{};
  ready.events = EPOLLIN;
  if (added) added = epoll_ctl(poller, EPOLL_CTL_ADD, fd_, &ready) == 0;
  for (size_t i = 0; added && i < peers.size(); ++i) added = epoll_ctl(poller, EPOLL_CTL_ADD, peers[i].Fd, &ready) == 0;
  if (!added) {
    Error e = Error::FromErrno(errno).Wrap("epoll");
    if (poller >= 0) close(poller);
    close(changes);
    closeAll();
    return Fail(e);
  }
  // A directed broadcast address is unicast to look at; the kernel refuses
  // to connect to it (EACCES without SO_BROADCAST), now and later: it stays
  // on the listening socket.
  std::erase_if(peers, [&](Peer& peer) {
    Reconnect(peer);
    if (peer.Connected || errno != EACCES) return false;
    epoll_ctl(poller, EPOLL_CTL_DEL, peer.Fd, nullptr);
    close(peer.Fd);
    return true;
  });
  if (peers.empty()) {
    close(poller);
    close(changes);
    closeAll();
    return {};
  }
  for (const Peer& peer : peers) peerAddrs_.push_back(peer.Server.IP);
  peers_ = std::move(peers);
  changesFd_ = changes;
  pollFd_ = poller;
  return {};
}

void UdpSocket::Reconnect(Peer& peer) {
  const int fd = std::atomic_ref<int>(peer.Fd).load();
  if (fd < 0) return;
  // Disconnecting (AF_UNSPEC) forgets the source address the kernel chose
  // and keeps the bound port; connecting chooses it again.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  connect(fd, &unspecified, sizeof unspecified);
  peer.Connected = connect(fd, reinterpret_cast<const sockaddr*>(&peer.Address), peer.AddressLength) == 0;
}

void UdpSocket::ChangesWaiting() {
  const int changes = std::atomic_ref<int>(changesFd_).load();
  if (changes < 0) return;
  // Any change of addresses or links, any route towards a server, and
  // lost notifications (ENOBUFS) make every choice again.
  // A route changes the way to a server only when its destination holds
  // the server's address; the customer routes the reply paths install
  // hold none.
  bool changed = false;
  alignas(nlmsghdr) uint8_t buffer[8192];
  while (true) {
    const ssize_t n = recv(changes, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ENOBUFS) break;
    changed = changed || n < 0 || netlink::ChangesWayTo(std::span(buffer, static_cast<size_t>(n)), peerAddrs_);
  }
  if (changed)
    for (Peer& peer : peers_) Reconnect(peer);
}

int UdpSocket::WatchChanges() {
  const int changes = std::atomic_ref<int>(changesFd_).load();
  if (changes >= 0) changesWatched_ = true;
  return changes;
}

UdpSocket::Peer* UdpSocket::ConnectedPeer(const UdpAddr& to) {
  if (peers_.empty()) return nullptr;
  if (std::atomic_ref<int>(changesFd_).load() < 0) return nullptr;
  if (!changesWatched_) UdpSocket::ChangesWaiting();
  for (Peer& peer : peers_)
    if (peer.Connected && peer.Server.Port == to.Port && std::ranges::equal(peer.Server.IP.Bytes(), to.IP.Bytes()))
      return &peer;
  return nullptr;
}

size_t UdpSocket::SendConnected(Peer& peer, std::span<OutgoingDatagram> batch) {
  size_t done = 0;
  bool retried = false;
  while (done < batch.size()) {
    const int fd = std::atomic_ref<int>(peer.Fd).load();
    if (fd < 0) break;
    const int sent = SendChunk(fd, batch.subspan(done), nullptr, 0);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      retried = false;
      continue;
    }
    // Refused: the source address or the route is gone (EADDRNOTAVAIL,
    // EINVAL, ENETUNREACH), or an ICMP error from the server waits on the
    // connected socket (ECONNREFUSED) and this send took it. Once the
    // choice is made again, the datagram gets a second try here; then it
    // and the rest go as the listening socket sends them, with its errors.
    if (retried) break;
    retried = true;
    Reconnect(peer);
    if (!peer.Connected) break;
  }
  return done;
}

}  // namespace tallowgate::relay
