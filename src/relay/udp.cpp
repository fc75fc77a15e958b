#include "relay/udp.h"

#include "base/stop_signal.h"
#include "log/log.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <algorithm>

namespace tallowgate::relay {
namespace {

// Raises the receive buffer so a burst of replies waits in the kernel while
// the loop installs routes. SO_RCVBUFFORCE passes net.core.rmem_max when the
// process has CAP_NET_ADMIN; otherwise SO_RCVBUF gives what rmem_max allows.
// Either way the kernel doubles the value for its bookkeeping and reports
// the doubled size back. Never fatal: a small buffer only loses bursts.
void RaiseReceiveBuffer(int fd) {
  int want = static_cast<int>(UdpSocket::kReceiveBufferBytes);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
}

// The sender of a received datagram and the interface it came in on.
void ReadSender(msghdr& mh, const sockaddr_storage& ss, UdpAddr* from) {
  from->InterfaceIndex = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      from->InterfaceIndex = info.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      from->InterfaceIndex = static_cast<int>(info.ipi6_ifindex);
    }
  }
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    from->IP = IPAddr::FromBytes({reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4});
    from->Port = ntohs(sa->sin_port);
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    IPAddr::V6Bytes b;
    std::memcpy(b.data(), &sa->sin6_addr, 16);
    std::string zone;
    char name[IF_NAMESIZE];
    if (sa->sin6_scope_id && if_indextoname(sa->sin6_scope_id, name)) zone = name;
    from->IP = IPAddr::V6(b, zone);
    from->Port = ntohs(sa->sin6_port);
  }
}

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::Bind(Family family, uint16_t port) {
  const int domain = family == Family::kIPv4 ? AF_INET : AF_INET6;
  int fd = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return Fail(Error::FromErrno(errno).Wrap("socket"));
  // The interface each datagram arrives on comes with it (IP_PKTINFO,
  // IPV6_RECVPKTINFO of RFC 3542): replies are trusted by where they came in.
  int one = 1;
  const bool pktinfo = family == Family::kIPv4
                           ? setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0
                           : setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) == 0;
  if (!pktinfo) {
    Error e = Error::FromErrno(errno).Wrap(family == Family::kIPv4 ? "setting IP_PKTINFO" : "setting IPV6_RECVPKTINFO");
    close(fd);
    return Fail(e);
  }
  int rc;
  if (family == Family::kIPv4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      Error e = Error::FromErrno(errno).Wrap("setting IPV6_V6ONLY");
      close(fd);
      return Fail(e);
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_any;
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    Error e = Error::FromErrno(errno).Wrap(family == Family::kIPv4 ? "bind 0.0.0.0:" + std::to_string(port)
                                                                   : "bind [::]:" + std::to_string(port));
    close(fd);
    return Fail(e);
  }
  RaiseReceiveBuffer(fd);
  std::unique_ptr<UdpSocket> socket(new UdpSocket(fd, family));
  log::AtDebug()
      .Str("family", family == Family::kIPv4 ? "ipv4" : "ipv6")
      .Int("port", port)
      .Int("receive_buffer", static_cast<int64_t>(socket->ReceiveBufferSize()))
      .Msg("Server socket receive buffer");
  return socket;
}

size_t UdpSocket::ReceiveBufferSize() const {
  int got = 0;
  socklen_t len = sizeof got;
  if (getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return 0;
  return static_cast<size_t>(got);
}

UdpSocket::~UdpSocket() { Close(); }

uint16_t UdpSocket::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

void UdpSocket::Close() {
  for (int* owned : {&fd_, &pollFd_, &changesFd_}) {
    int fd = std::atomic_ref<int>(*owned).exchange(-1);
    if (fd >= 0) close(fd);
  }
  for (Peer& peer : peers_) {
    int fd = std::atomic_ref<int>(peer.Fd).exchange(-1);
    if (fd >= 0) close(fd);
  }
}

void DatagramSender::SendBatch(std::span<OutgoingDatagram> batch, const UdpAddr& to) {
  for (OutgoingDatagram& datagram : batch) datagram.Sent = SendTo(datagram.Data, to);
}

Status UdpSocket::Destination(const UdpAddr& to, sockaddr_storage* ss, socklen_t* len) const {
  *ss = {};
  if (family_ == Family::kIPv4) {
    auto v4 = to.IP.As4();
    if (!v4) return Fail("address " + to.IP.String() + ": not an IPv4 address");
    auto* sa = reinterpret_cast<sockaddr_in*>(ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(to.Port);
    std::memcpy(&sa->sin_addr, v4->data(), 4);
    *len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(to.Port);
    auto b = to.IP.As16();
    std::memcpy(&sa->sin6_addr, b.data(), 16);
    // The zone of the configured server address is deliberately not used.
    *len = sizeof *sa;
  }
  return {};
}

Status UdpSocket::SendTo(std::span<const uint8_t> datagram, const UdpAddr& to) {
  const int fd = std::atomic_ref<int>(fd_).load();
  if (fd < 0) return Fail(Error::FromErrno(EBADF));
  sockaddr_storage ss;
  socklen_t len;
  if (auto st = Destination(to, &ss, &len); !st) return st;
  ssize_t n = sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  if (n < 0) return Fail(Error::FromErrno(errno).Wrap("write udp"));
  return {};
}

void UdpSocket::SendBatch(std::span<OutgoingDatagram> batch, const UdpAddr& to) {
  size_t done = 0;
  if (Peer* peer = ConnectedPeer(to)) done = SendConnected(*peer, batch);
  if (done < batch.size()) SendUnconnected(batch.subspan(done), to);
}

void UdpSocket::SendUnconnected(std::span<OutgoingDatagram> batch, const UdpAddr& to) {
  const int fd = std::atomic_ref<int>(fd_).load();
  sockaddr_storage ss;
  socklen_t len;
  Status usable = fd < 0 ? Fail(Error::FromErrno(EBADF)) : Destination(to, &ss, &len);
  if (!usable) {
    for (OutgoingDatagram& datagram : batch) datagram.Sent = usable;
    return;
  }
  size_t done = 0;
  while (done < batch.size()) {
    // sendmmsg stops at the first datagram the kernel refuses and reports
    // only how many went before it; the next call, starting there, has
    // that datagram's error.
    const int sent = SendChunk(fd, batch.subspan(done), &ss, len);
    if (sent <= 0) {
      batch[done++].Sent = Fail(Error::FromErrno(sent < 0 ? errno : EAGAIN).Wrap("write udp"));
      continue;
    }
    done += static_cast<size_t>(sent);
  }
}

int UdpSocket::SendChunk(int fd, std::span<OutgoingDatagram> batch, const sockaddr_storage* to, socklen_t toLen) {
  mmsghdr messages[kSendChunk];
  iovec iov[kSendChunk];
  const size_t n = std::min(batch.size(), kSendChunk);
  for (size_t k = 0; k < n; ++k) {
    const std::span<const uint8_t> data = batch[k].Data;
    iov[k] = {const_cast<uint8_t*>(data.data()), data.size()};
    messages[k] = {};
    messages[k].msg_hdr.msg_name = const_cast<sockaddr_storage*>(to);
    messages[k].msg_hdr.msg_namelen = to ? toLen : 0;
    messages[k].msg_hdr.msg_iov = &iov[k];
    messages[k].msg_hdr.msg_iovlen = 1;
  }
  int sent;
  do sent = sendmmsg(fd, messages, static_cast<unsigned>(n), 0);
  while (sent < 0 && errno == EINTR);
  for (int k = 0; k < sent; ++k) batch[static_cast<size_t>(k)].Sent = {};
  return sent;
}

Result<size_t> UdpSocket::ReceiveFrom(std::span<uint8_t> buffer, UdpAddr* from, std::stop_token stop,
                                      bool* stopped) {
  *stopped = false;
  // Made only once the socket has nothing to read, then kept for the next
  // waits with this stop token: a reader takes datagram after datagram
  // without an eventfd and a stop callback for each, in a burst or not.
  auto signal = [&]() -> StopSignal* {
    if (!stopSignal_ || stopSignalFor_ != stop) {
      stopSignal_.reset();
      stopSignal_.emplace(stop);
      stopSignalFor_ = stop;
    }
    return &*stopSignal_;
  };
  while (true) {
    const int fd = std::atomic_ref<int>(fd_).load();
    if (fd < 0) return Fail(Error::FromErrno(EBADF).Wrap("read udp"));
    if (stop.stop_requested()) {
      *stopped = true;
      return 0;
    }
    // This socket first, then the servers' connected ones.
    bool interrupted = false;
    for (size_t i = 0; i <= peers_.size(); ++i) {
      const int source = i == 0 ? fd : std::atomic_ref<int>(peers_[i - 1].Fd).load();
      if (source < 0) continue;
      sockaddr_storage ss{};
      alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
      iovec iov{buffer.data(), buffer.size()};
      msghdr mh{};
      mh.msg_name = &ss;
      mh.msg_namelen = sizeof ss;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      ssize_t n = recvmsg(source, &mh, MSG_DONTWAIT);
      if (n >= 0) {
        ReadSender(mh, ss, from);
        return static_cast<size_t>(n);
      }
      const int err = errno;
      if (err == EINTR) interrupted = true;
      // A connected socket's error is an ICMP error from its server, which
      // the listening socket never reports; the read has taken it.
      if (err == EAGAIN || err == EINTR || i > 0) continue;
      if (err == EBADF) return Fail(Error::FromErrno(err).Wrap("read udp"));
      // A socket that keeps failing (ENOMEM, a pending ICMP error on every
      // turn) must not turn its reader into a spinning loop: pause before
      // the error goes back, unless stop comes first.
      pollfd pause{signal()->Fd(), POLLIN, 0};
      poll(&pause, 1, static_cast<int>(kReceiveErrorPause.count()));
      return Fail(Error::FromErrno(err).Wrap("read udp"));
    }
    if (interrupted) continue;
    pollfd fds[2] = {{ReadableFd(), POLLIN, 0}, {signal()->Fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(Error::FromErrno(errno).Wrap("poll"));
    if (fds[0].revents & POLLNVAL) return Fail(Error::FromErrno(EBADF).Wrap("read udp"));
  }
}

int UdpSocket::ReadableFd() const {
  if (std::atomic_ref<const int>(fd_).load() < 0) return -1;
  const int poller = std::atomic_ref<const int>(pollFd_).load();
  return poller >= 0 ? poller : std::atomic_ref<const int>(fd_).load();
}

int UdpSocket::SocketFd(size_t i) const {
  if (i == 0) return std::atomic_ref<const int>(fd_).load();
  return i <= peers_.size() ? std::atomic_ref<const int>(peers_[i - 1].Fd).load() : -1;
}

Result<std::span<const ReceivedDatagram>> UdpSocket::ReceiveWaiting(size_t max, size_t datagramBytes) {
  return ReadWaiting(std::nullopt, max, datagramBytes);
}

Result<std::span<const ReceivedDatagram>> UdpSocket::ReceiveWaitingOn(size_t i, size_t max, size_t datagramBytes) {
  return ReadWaiting(i, max, datagramBytes);
}

Result<std::span<const ReceivedDatagram>> UdpSocket::ReadWaiting(std::optional<size_t> only, size_t max,
                                                                 size_t datagramBytes) {
  const int fd = std::atomic_ref<int>(fd_).load();
  if (fd < 0) return Fail(Error::FromErrno(EBADF).Wrap("read udp"));
  constexpr size_t kControl = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));
  max = std::min(max, kMaxWaiting);
  if (max != waitingMax_ || datagramBytes != waitingBytes_) {
    slab_.assign(max * (datagramBytes + kControl), 0);
    received_.resize(max);
    waitingMessages_.assign(max, mmsghdr{});
    waitingIov_.resize(max);
    waitingSenders_.resize(max);
    for (size_t k = 0; k < max; ++k) {
      waitingIov_[k] = {slab_.data() + k * datagramBytes, datagramBytes};
      msghdr& mh = waitingMessages_[k].msg_hdr;
      mh.msg_name = &waitingSenders_[k];
      mh.msg_namelen = sizeof(sockaddr_storage);
      mh.msg_iov = &waitingIov_[k];
      mh.msg_iovlen = 1;
      mh.msg_control = slab_.data() + max * datagramBytes + k * kControl;
      mh.msg_controllen = kControl;
    }
    waitingMax_ = max;
    waitingBytes_ = datagramBytes;
  }
  mmsghdr* messages = waitingMessages_.data();
  // This socket first, then the servers' connected ones, while room is left.
  size_t taken = 0;
  for (size_t i = 0; i <= peers_.size() && taken < max; ++i) {
    if (only && i != *only) continue;
    const int source = i == 0 ? fd : std::atomic_ref<int>(peers_[i - 1].Fd).load();
    if (source < 0) continue;
    int n;
    do n = recvmmsg(source, messages + taken, static_cast<unsigned>(max - taken), MSG_DONTWAIT, nullptr);
    while (n < 0 && errno == EINTR);
    if (n >= 0) {
      taken += static_cast<size_t>(n);
      continue;
    }
    // A connected socket's error is an ICMP error from its server, which
    // the listening socket never reports; the read has taken it.
    if (errno == EAGAIN || errno == EWOULDBLOCK || i > 0) continue;
    return Fail(Error::FromErrno(errno).Wrap("read udp"));
  }
  for (size_t k = 0; k < taken; ++k) {
    msghdr& mh = messages[k].msg_hdr;
    received_[k].Data = {static_cast<const uint8_t*>(waitingIov_[k].iov_base), messages[k].msg_len};
    ReadSender(mh, waitingSenders_[k], &received_[k].From);
    // The kernel shortened these to what it wrote: the slot's full room
    // again for the next read.
    mh.msg_namelen = sizeof(sockaddr_storage);
    mh.msg_controllen = kControl;
  }
  return std::span<const ReceivedDatagram>(received_.data(), taken);
}

}  // namespace tallowgate::relay
