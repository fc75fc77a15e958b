// The relay's two server-facing UDP sockets.
//
// One thread receives (the socket's reader task) while the event-loop
// thread sends; the kernel allows one receiver and one sender on a UDP
// socket at once, so no lock is taken.
//
// A socket may also send to its unicast servers through sockets of their
// own, connected to them (ConnectServers): the kernel then keeps the route
// and the source address of each server's datagrams instead of looking both
// up for every datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "base/error.h"
#include "base/ipaddr.h"
#include "base/stop_signal.h"

namespace tallowgate::relay {

struct UdpAddr {
  IPAddr IP;  // for IPv6, the zone names the interface of a link-local sender
  uint16_t Port = 0;
  // Of a received datagram: the ifindex of the interface it arrived on
  // (IP_PKTINFO / IPV6_PKTINFO); 0 when unknown. Not used for sending.
  int InterfaceIndex = 0;
};

// One datagram of a batch, and how its sending went.
struct OutgoingDatagram {
  std::span<const uint8_t> Data;
  Status Sent;
};

// Sending half of a socket: what the client-to-server paths need.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual Status SendTo(std::span<const uint8_t> datagram, const UdpAddr& to) = 0;
  // Sends every datagram of batch to one destination, in order, and sets
  // each one's Sent as SendTo would have returned it. This default sends
  // them one by one.
  virtual void SendBatch(std::span<OutgoingDatagram> batch, const UdpAddr& to);
  // A sender that reads the kernel's notifications before each send (of
  // address, route and link changes) may leave that read to a caller that
  // waits anyway: WatchChanges returns their descriptor (-1, this default:
  // there is none), and from then on the sender reads them only when the
  // caller calls ChangesWaiting, which it does whenever the descriptor
  // polls readable and before sending after a while without a wait.
  virtual int WatchChanges() { return -1; }
  virtual void ChangesWaiting() {}
};

// One datagram taken by ReceiveWaiting: its bytes, in storage the receiver
// keeps until its next ReceiveWaiting, and its sender.
struct ReceivedDatagram {
  std::span<const uint8_t> Data;
  UdpAddr From;
};

// Receiving half of a socket: what the event loop needs.
class DatagramReceiver {
 public:
  virtual ~DatagramReceiver() = default;
  // As UdpSocket::ReceiveFrom.
  virtual Result<size_t> ReceiveFrom(std::span<uint8_t> buffer, UdpAddr* from, std::stop_token stop,
                                     bool* stopped) = 0;
  // A receiver the loop may read in its own thread: a descriptor that polls
  // readable while datagrams wait. -1 (this default) when there is none;
  // the loop then runs ReceiveFrom in a reader thread.
  virtual int ReadableFd() const { return -1; }
  // As UdpSocket::ReceiveWaiting; this default takes nothing.
  virtual Result<std::span<const ReceivedDatagram>> ReceiveWaiting(size_t /*max*/, size_t /*datagramBytes*/) {
    return std::span<const ReceivedDatagram>();
  }
  // A receiver of several sockets, for a loop that waits on each of them
  // itself and reads only those it finds readable: how many (0, this
  // default: the loop waits on ReadableFd and reads with ReceiveWaiting),
  // the descriptor of socket i (-1 once closed), and ReceiveWaiting on
  // socket i alone.
  virtual size_t SocketCount() const { return 0; }
  virtual int SocketFd(size_t /*i*/) const { return -1; }
  virtual Result<std::span<const ReceivedDatagram>> ReceiveWaitingOn(size_t /*i*/, size_t max, size_t datagramBytes) {
    return ReceiveWaiting(max, datagramBytes);
  }
};

class UdpSocket : public DatagramSender, public DatagramReceiver {
 public:
  enum class Family { kIPv4, kIPv6Only };

  // Receive buffer asked for: a burst of 1000 replies of up to about 4 KiB
  // of kernel bookkeeping each waits in it while the loop is busy.
  static constexpr size_t kReceiveBufferBytes = 4 << 20;

  // Binds to port on all local addresses of the family. IPv6 sockets are
  // IPv6 only (no IPv4-mapped traffic). No SO_REUSEADDR: a port already
  // taken is an error rather than a silently shared socket. The receive
  // buffer is raised towards kReceiveBufferBytes (SO_RCVBUFFORCE, else the
  // largest SO_RCVBUF allowed); the size obtained is logged at debug.
  static Result<std::unique_ptr<UdpSocket>> Bind(Family family, uint16_t port);
  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  Status SendTo(std::span<const uint8_t> datagram, const UdpAddr& to) override;
  // With sendmmsg, up to kSendChunk datagrams per system call: on a busy
  // relay the system call, not the datagram, is what sending costs. A
  // datagram the kernel refuses is retried alone, so that its error is its
  // own, and the rest go on.
  void SendBatch(std::span<OutgoingDatagram> batch, const UdpAddr& to) override;
  static constexpr size_t kSendChunk = 64;
  // The notifications read for the connected sockets (ConnectServers);
  // -1 without them. Called on the sending thread. ChangesWaiting reads
  // the kernel's changes since the last read, and connects every peer
  // afresh when one may change the way to a server.
  int WatchChanges() override;
  void ChangesWaiting() override;
  // The most datagrams one ReceiveWaiting takes.
  static constexpr size_t kMaxWaiting = 64;

  // How long a failed receive waits before it reports the error.
  static constexpr std::chrono::milliseconds kReceiveErrorPause{100};

  // Waits for one datagram and copies at most buffer.size() bytes of it
  // into buffer; the rest of a longer datagram is discarded. Returns the
  // number of bytes kept, with the sender and the arrival interface in
  // *from, or 0 with *stopped set when stop was requested first. Never
  // spins: waits in poll() on the socket and the stop signal, and a receive
  // error comes back only after kReceiveErrorPause (or stop).
  Result<size_t> ReceiveFrom(std::span<uint8_t> buffer, UdpAddr* from, std::stop_token stop,
                             bool* stopped) override;

  // The socket's descriptor, for the event loop's wait; -1 once closed.
  int ReadableFd() const override;
  // The datagrams waiting now, at most max, in one system call (recvmmsg)
  // per socket (this one's first, then the connected ones' while room is
  // left) and without waiting: empty when none waits. Each keeps at most
  // datagramBytes bytes, the rest of a longer one is discarded. The bytes
  // stay valid until the next call. An error is the first datagram's of
  // this socket (the kernel reports one that comes after others on the
  // next call); a connected socket's errors are ICMP errors from its
  // server, which this socket never reports, and are passed over.
  Result<std::span<const ReceivedDatagram>> ReceiveWaiting(size_t max, size_t datagramBytes) override;
  // The sockets one by one: this one (0), then the connected ones in the
  // order of ConnectServers' servers. A loop that waits on each of them
  // reads only the one a datagram came to: one read per wake-up, where
  // ReceiveWaiting tries every socket.
  size_t SocketCount() const override { return 1 + peers_.size(); }
  int SocketFd(size_t i) const override;
  Result<std::span<const ReceivedDatagram>> ReceiveWaitingOn(size_t i, size_t max, size_t datagramBytes) override;

  // From now on, datagrams to each of servers with a unicast address of
  // this socket's family (not multicast or broadcast; for IPv6 not
  // link-local, not IPv4-mapped) leave through a socket of its own: bound
  // to this socket's port on all addresses and connected to the server,
  // so the kernel chooses their route and source address once, as it would
  // for each datagram here.
  // The server's datagrams then arrive on that socket (the kernel prefers
  // the connected socket), and the receives take them from every socket:
  // ReadableFd polls readable while any of them holds one. The choice is
  // made again whenever the kernel's addresses, routes or links change
  // (its notifications are read before each send) and when a send on a
  // connected socket fails; a server that cannot be connected to is sent
  // to from this socket, with the errors it would give. Sets SO_REUSEADDR
  // on this socket (after its bind, so a port another program holds is
  // still an error at Bind). Called before the receiving and sending
  // start, on the thread that binds (it binds the port again).
  //
  // An IPv4 server answers the relay at giaddr (RFC 2131 section 4.1), not
  // at the source address chosen here: its answers keep arriving on this
  // socket unless giaddr is that address.
  //
  // ownRouteProtocol: the protocol of the routes the caller installs
  // towards its customers. Their notifications, one per route, never
  // change the way to a server; the kernel is asked not to queue them.
  Status ConnectServers(std::span<const UdpAddr> servers, std::optional<uint8_t> ownRouteProtocol = std::nullopt);

  // Closes the descriptor (and the connected ones); a receive in progress
  // returns an error. Closing twice is harmless.
  void Close();

  bool IsIPv6() const { return family_ == Family::kIPv6Only; }
  // The port the socket is bound to (useful after binding port 0).
  uint16_t LocalPort() const;
  // The kernel's receive buffer size (SO_RCVBUF, as the kernel reports it).
  size_t ReceiveBufferSize() const;

 private:
  // A server's connected socket.
  struct Peer {
    UdpAddr Server;  // without a zone
    sockaddr_storage Address{};
    socklen_t AddressLength = 0;
    int Fd = -1;
    bool Connected = false;
  };

  UdpSocket(int fd, Family family) : fd_(fd), family_(family) {}
  // The socket address of to in this socket's family.
  Status Destination(const UdpAddr& to, sockaddr_storage* ss, socklen_t* len) const;
  // One sendmmsg of batch's first kSendChunk datagrams at most, to *to
  // (null on a connected socket), again after EINTR: how many the kernel
  // took (their Sent set to success), or -1 with errno set.
  static int SendChunk(int fd, std::span<OutgoingDatagram> batch, const sockaddr_storage* to, socklen_t toLen);
  // SendBatch on this socket, the destination named in every datagram.
  void SendUnconnected(std::span<OutgoingDatagram> batch, const UdpAddr& to);
  // SendBatch through peer's connected socket: how many datagrams left
  // through it, from the first on; the rest are this socket's to send.
  size_t SendConnected(Peer& peer, std::span<OutgoingDatagram> batch);
  // The connected socket for to, when there is one and it is connected,
  // after the kernel's changes since the last call have been read (unless
  // WatchChanges left that read to its caller).
  Peer* ConnectedPeer(const UdpAddr& to);
  // ReceiveWaiting from every socket (only: nullopt) or from socket only.
  Result<std::span<const ReceivedDatagram>> ReadWaiting(std::optional<size_t> only, size_t max, size_t datagramBytes);
  // Connects peer afresh, so the kernel chooses its route and source
  // address again; it stays unconnected when the kernel has no route.
  static void Reconnect(Peer& peer);
  int fd_;
  Family family_;
  // Fixed once ConnectServers returns; only their descriptors change (to
  // -1 on Close).
  std::vector<Peer> peers_;
  // The peers' server addresses, for the reading of the kernel's changes.
  std::vector<IPAddr> peerAddrs_;
  // The kernel's notifications of address, route and link changes
  // (rtnetlink), and an epoll set of this socket and the peers' for
  // ReadableFd; -1 without peers.
  int changesFd_ = -1;
  int pollFd_ = -1;
  bool changesWatched_ = false;
  // The receiver's wake-up on stop, made when the socket first runs dry and
  // kept while the receiver waits with the same stop token, so a reader that
  // sees one datagram at a time makes no eventfd for each. Only the
  // receiving thread touches it.
  std::optional<StopSignal> stopSignal_;
  std::stop_token stopSignalFor_;
  // ReceiveWaiting's storage, reused from call to call. The message
  // headers point into slab_ and are laid out once for a size of read
  // (waitingMax_ datagrams of waitingBytes_): a wake-up for one datagram
  // then touches one header, not a turn's worth of them.
  std::vector<uint8_t> slab_;
  std::vector<ReceivedDatagram> received_;
  std::vector<mmsghdr> waitingMessages_;
  std::vector<iovec> waitingIov_;
  std::vector<sockaddr_storage> waitingSenders_;
  size_t waitingMax_ = 0;
  size_t waitingBytes_ = 0;
};

}  // namespace tallowgate::relay
