// The server sockets against the real kernel: datagrams to the servers
// leave with the source address and port the listening socket alone would
// give them, whatever the server's kind, also after that address is gone;
// the servers' answers come back through ReceiveWaiting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "relay/udp.h"
#include "support/netns.h"

namespace tallowgate::relay {
namespace {

using testing::Netns;
using testing::Sh;
using testing::ShOut;

// Runs fn in a thread that has entered the namespace name: a socket made
// there keeps that namespace.
void InNamespace(const std::string& name, const std::function<void()>& fn) {
  std::thread([&] {
    int ns = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    close(ns);
    fn();
  }).join();
}

// What a server got: the datagram's bytes and its sender ("[addr]:port"
// for IPv6, "addr:port" for IPv4).
struct Arrival {
  std::string data, from;
};
Arrival ReceiveOn(int fd) {
  char buffer[512];
  sockaddr_storage sender{};
  socklen_t len = sizeof sender;
  const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &len);
  if (n < 0) return {"", "nothing: " + std::string(strerror(errno))};
  char text[INET6_ADDRSTRLEN];
  std::string from;
  if (sender.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&sender);
    inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    from = std::string(text) + ":" + std::to_string(ntohs(sa->sin_port));
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&sender);
    inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    from = "[" + std::string(text) + "]:" + std::to_string(ntohs(sa->sin6_port));
  }
  return {std::string(buffer, static_cast<size_t>(n)), from};
}

// The relay's namespace (the test thread's) and the server's, joined by
// up0 <-> srv0. The relay has 2001:db8:ffff::1 and fe80::1 on up0;
// the server 2001:db8:ffff::10 and fe80::10 on srv0, and listens on port
// 547 there, in the group ff05::1:3 too.
class ServerLink {
 public:
  explicit ServerLink(const std::string& relayNs) : name_(relayNs + "-srv") {
    // No duplicate address detection: every address is usable at once.
    ok_ = Sh("set -e; ip netns add " + name_ + ";"
             "sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0;"
             "ip netns exec " + name_ + " sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0;"
             "ip link add up0 type veth peer name srv0 netns " + name_ + ";"
             "ip addr add 2001:db8:ffff::1/64 dev up0 nodad;"
             "ip link set up0 addrgenmode none; ip addr add fe80::1/64 dev up0 nodad; ip link set up0 up;"
             "ip -n " + name_ + " link set lo up;"
             "ip -n " + name_ + " addr add 2001:db8:ffff::10/64 dev srv0 nodad;"
             "ip -n " + name_ + " link set srv0 addrgenmode none;"
             "ip -n " + name_ + " addr add fe80::10/64 dev srv0 nodad; ip -n " + name_ + " link set srv0 up") == 0;
    if (!ok_) return;
    // A socket keeps the namespace it was made in: made by a thread that
    // enters the server's.
    InNamespace(name_, [this] { fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(547);
    ipv6_mreq group{};
    inet_pton(AF_INET6, "ff05::1:3", &group.ipv6mr_multiaddr);
    group.ipv6mr_interface = 0;
    timeval bound{5, 0};  // a wait that ends long before; no timing check
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
          setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
    InNamespace(name_, [&] { group.ipv6mr_interface = if_nametoindex("srv0"); });
    ok_ = ok_ && setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group) == 0;
  }
  ~ServerLink() {
    if (fd_ >= 0) close(fd_);
    Sh("ip netns del " + name_ + " 2>/dev/null");
  }
  bool Ok() const { return ok_; }
  // From now on the server's port is closed: its kernel answers with ICMPv6
  // port unreachable.
  void StopListening() {
    close(fd_);
    fd_ = -1;
  }

  // What the server got.
  Arrival Receive() { return ReceiveOn(fd_); }
  // Answers from 2001:db8:ffff::10 (or fe80::10 towards a link-local
  // relay) port 547 to to.
  bool Answer(const std::string& data, const std::string& to) {
    sockaddr_in6 dst{};
    dst.sin6_family = AF_INET6;
    dst.sin6_port = htons(547);
    const std::string address = to.substr(1, to.find(']') - 1);
    inet_pton(AF_INET6, address.c_str(), &dst.sin6_addr);
    if (address.starts_with("fe80")) dst.sin6_scope_id = ServerIndex();
    return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
           static_cast<ssize_t>(data.size());
  }

 private:
  unsigned ServerIndex() {
    unsigned index = 0;
    InNamespace(name_, [&] { index = if_nametoindex("srv0"); });
    return index;
  }
  std::string name_;
  int fd_ = -1;
  bool ok_ = false;
};

const UdpAddr kGlobal{*IPAddr::Parse("2001:db8:ffff::10"), 547};
const UdpAddr kLinkLocal{*IPAddr::Parse("fe80::10%up0"), 547};
const UdpAddr kMulticast{*IPAddr::Parse("ff05::1:3"), 547};

// Sends one datagram through socket's SendBatch; its error text, or "".
std::string Send(UdpSocket& socket, const std::string& data, const UdpAddr& to) {
  OutgoingDatagram datagram{{reinterpret_cast<const uint8_t*>(data.data()), data.size()}, {}};
  socket.SendBatch({&datagram, 1}, to);
  return datagram.Sent ? "" : datagram.Sent.error().Message();
}

// Sends data through relay's SendBatch to `to`: the sender the server saw,
// or the send's error.
template <typename Server>
std::string RelayedFrom(UdpSocket& relay, Server& server, const UdpAddr& to, const std::string& data) {
  if (std::string failed = Send(relay, data, to); !failed.empty()) return failed;
  const auto arrival = server.Receive();
  EXPECT_EQ(arrival.data, data);
  return arrival.from;
}

// Makes each change (a shell command), then expects the relay's datagram
// to `to` to leave with the source address a socket that is not connected
// (probe) sends with now, or to fail as its send fails.
template <typename Server>
void ExpectSourceFollows(UdpSocket& relay, UdpSocket& probe, Server& server, const UdpAddr& to,
                         std::span<const char* const> changes) {
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    ASSERT_EQ(Sh(change), 0);
    std::string expected = RelayedFrom(probe, server, to, "probe");
    if (expected.ends_with(std::to_string(probe.LocalPort())))
      expected = expected.substr(0, expected.rfind(':') + 1) + std::to_string(to.Port);
    EXPECT_EQ(RelayedFrom(relay, server, to, "after"), expected);
  }
}

// The first datagram ReceiveWaiting gives once ReadableFd polls readable
// (bounded wait); its bytes and its sender ("[addr%zone]:port ifindex").
std::string ReceiveOne(UdpSocket& socket) {
  pollfd readable{socket.ReadableFd(), POLLIN, 0};
  if (poll(&readable, 1, 5000) != 1) return "nothing";
  auto got = socket.ReceiveWaiting(8, 512);
  if (!got) return "error: " + got.error().Message();
  if (got->empty()) return "nothing";
  const ReceivedDatagram& d = got->front();
  return std::string(d.Data.begin(), d.Data.end()) + " from [" + d.From.IP.String() + "]:" +
         std::to_string(d.From.Port) + " ifindex " + std::to_string(d.From.InterfaceIndex);
}

TEST(UdpNetns, EachKindOfServerGetsTheListeningSocketsSourceAndAnswersArrive) {
  TALLOWGATE_REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.Ok());
  ServerLink server(ns.Name());
  ASSERT_TRUE(server.Ok());
  const std::string up0 = std::to_string(if_nametoindex("up0"));
  struct Case {
    const char* name;
    UdpAddr to;
    std::string source;  // as the server sees it
    std::string answerFrom;
  };
  const Case cases[] = {
      {"global unicast", kGlobal, "[2001:db8:ffff::1]:547", "[2001:db8:ffff::10]:547"},
      {"link-local with a zone", kLinkLocal, "[fe80::1]:547", "[fe80::10%up0]:547"},
      {"multicast", kMulticast, "[2001:db8:ffff::1]:547", "[2001:db8:ffff::10]:547"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The listening socket alone, as the relay sends without connected
    // sockets: the kernel's choice of source for this server.
    std::string alone;
    {
      auto plain = UdpSocket::Bind(UdpSocket::Family::kIPv6Only, 547);
      ASSERT_TRUE(plain) << plain.error().Message();
      ASSERT_EQ(Send(**plain, "plain", c.to), "");
      const auto arrival = server.Receive();
      EXPECT_EQ(arrival.data, "plain");
      alone = arrival.from;
    }
    EXPECT_EQ(alone, c.source);

    auto relay = UdpSocket::Bind(UdpSocket::Family::kIPv6Only, 547);
    ASSERT_TRUE(relay) << relay.error().Message();
    ASSERT_TRUE((*relay)->ConnectServers(std::vector<UdpAddr>{kGlobal, kLinkLocal, kMulticast}));
    // Only the unicast server beyond the link has a socket of its own.
    const std::string connected = ShOut("ss -Hnu state established");
    EXPECT_NE(connected.find("[2001:db8:ffff::10]:547"), std::string::npos) << connected;
    EXPECT_EQ(connected.find("fe80"), std::string::npos) << connected;
    EXPECT_EQ(connected.find("ff05"), std::string::npos) << connected;

    ASSERT_EQ(Send(**relay, "relayed", c.to), "");
    const auto arrival = server.Receive();
    EXPECT_EQ(arrival.data, "relayed");
    EXPECT_EQ(arrival.from, alone);

    ASSERT_TRUE(server.Answer("answer", arrival.from));
    EXPECT_EQ(ReceiveOne(**relay), "answer from " + c.answerFrom + " ifindex " + up0);
  }
}

// A relay's DHCPv6 socket on port 547 with a connected socket to the
// global server, in a namespace of its own joined to the server's.
class ConnectedToServer : public ::testing::Test {
 protected:
  void SetUp() override {
    TALLOWGATE_REQUIRE_NETNS();
    ns_.emplace();
    ASSERT_TRUE(ns_->Ok());
    server_.emplace(ns_->Name());
    ASSERT_TRUE(server_->Ok());
    auto bound = UdpSocket::Bind(UdpSocket::Family::kIPv6Only, 547);
    ASSERT_TRUE(bound) << bound.error().Message();
    relay_ = std::move(*bound);
    ASSERT_TRUE(relay_->ConnectServers(std::vector<UdpAddr>{kGlobal}));
  }

  std::optional<Netns> ns_;  // first made, last gone
  std::optional<ServerLink> server_;
  std::unique_ptr<UdpSocket> relay_;
};

TEST_F(ConnectedToServer, TheSourceIsChosenAgainAsAddressesComeAndGo) {
  ServerLink& server = *server_;
  UdpSocket& relay = *relay_;
  auto probe = UdpSocket::Bind(UdpSocket::Family::kIPv6Only, 0);
  ASSERT_TRUE(probe) << probe.error().Message();
  const auto relayed = [&](const std::string& data) { return RelayedFrom(relay, server, kGlobal, data); };
  ASSERT_EQ(relayed("first"), "[2001:db8:ffff::1]:547");

  // A connected socket keeps the source it chose, even one the host no
  // longer has; each change below must make the choice again.
  const char* changes[] = {
      "ip addr add 2001:db8:ffff::2/64 dev up0 nodad",
      "ip addr del 2001:db8:ffff::2/64 dev up0",
      "ip addr add 2001:db8:ffff::3/64 dev up0 nodad; ip addr del 2001:db8:ffff::1/64 dev up0",
      "ip addr del 2001:db8:ffff::3/64 dev up0",  // no route to the server left
      "ip addr add 2001:db8:ffff::4/64 dev up0 nodad",
      "ip addr add 2001:db8:ffff::5/64 dev up0 nodad",
      "ip route add 2001:db8:ffff::10/128 dev up0 src 2001:db8:ffff::4",
      "ip route add 2001:db8:aaaa::/48 dev up0",  // towards no server
      "ip route del 2001:db8:ffff::10/128",
  };
  ExpectSourceFollows(relay, **probe, server, kGlobal, changes);
  const std::string last = relayed("last");
  EXPECT_EQ(last, "[2001:db8:ffff::5]:547");
  ASSERT_TRUE(server.Answer("answer", last));
  EXPECT_EQ(ReceiveOne(relay),
            "answer from [2001:db8:ffff::10]:547 ifindex " + std::to_string(if_nametoindex("up0")));
}

TEST_F(ConnectedToServer, AServersPortUnreachableIsNoErrorAsOnTheListeningSocket) {
  ServerLink& server = *server_;
  UdpSocket& relay = *relay_;
  server.StopListening();
  // The kernel reports the ICMP error on a connected socket (as its next
  // send's or receive's error, and as POLLERR); the listening socket never
  // does, and the relay must not either.
  ASSERT_EQ(Send(relay, "refused", kGlobal), "");
  pollfd readable{relay.ReadableFd(), POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, 5000), 1);
  EXPECT_EQ(Send(relay, "again", kGlobal), "");
  ASSERT_EQ(Send(relay, "refused", kGlobal), "");
  ASSERT_EQ(poll(&readable, 1, 5000), 1);
  auto got = relay.ReceiveWaiting(8, 512);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

// The relay's namespace (the test thread's) and an IPv4 server's, joined
// by up0 <-> srv0: the relay has 10.99.0.1/24 on up0 and its giaddr
// 10.88.0.1 on lo, the server 10.99.0.10/24 on srv0, a route to the giaddr
// through the relay, and listens on port 67.
class ServerLinkV4 {
 public:
  explicit ServerLinkV4(const std::string& relayNs) : name_(relayNs + "-srv4") {
    ok_ = Sh("set -e; ip netns add " + name_ + ";"
             "ip link add up0 type veth peer name srv0 netns " + name_ + ";"
             "ip addr add 10.99.0.1/24 dev up0; ip link set up0 up;"
             "ip link set lo up; ip addr add 10.88.0.1/32 dev lo;"
             "ip -n " + name_ + " link set lo up;"
             "ip -n " + name_ + " addr add 10.99.0.10/24 dev srv0; ip -n " + name_ + " link set srv0 up;"
             "ip -n " + name_ + " route add 10.88.0.0/24 via 10.99.0.1") == 0;
    if (!ok_) return;
    InNamespace(name_, [this] { fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(67);
    timeval bound{5, 0};  // a wait that ends long before; no timing check
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
          setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
  }
  ~ServerLinkV4() {
    if (fd_ >= 0) close(fd_);
    Sh("ip netns del " + name_ + " 2>/dev/null");
  }
  bool Ok() const { return ok_; }

  // What the server got.
  Arrival Receive() { return ReceiveOn(fd_); }
  // Answers from 10.99.0.10 port 67 to address port 67.
  bool Answer(const std::string& data, const std::string& address) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(67);
    inet_pton(AF_INET, address.c_str(), &dst.sin_addr);
    return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
           static_cast<ssize_t>(data.size());
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool ok_ = false;
};

const UdpAddr kServerV4{*IPAddr::Parse("10.99.0.10"), 67};

// An IPv4 relay socket connected to its unicast server: the source address
// follows the kernel's choice for a socket that is not connected through
// changes of addresses and routes; the server's answers arrive whether
// they go to giaddr (RFC 2131 section 4.1) or to that source.
TEST(UdpNetns, AnIPv4ServersSocketSendsAsTheListeningOneAndItsAnswersArrive) {
  TALLOWGATE_REQUIRE_NETNS();
  Netns ns;
  ASSERT_TRUE(ns.Ok());
  ServerLinkV4 server(ns.Name());
  ASSERT_TRUE(server.Ok());
  auto bound = UdpSocket::Bind(UdpSocket::Family::kIPv4, 67);
  ASSERT_TRUE(bound) << bound.error().Message();
  UdpSocket& relay = **bound;
  const UdpAddr broadcast{*IPAddr::Parse("255.255.255.255"), 67}, directed{*IPAddr::Parse("10.99.0.255"), 67};
  ASSERT_TRUE(relay.ConnectServers(std::vector<UdpAddr>{kServerV4, broadcast, directed}));
  const std::string connected = ShOut("ss -Hnu state established");
  EXPECT_NE(connected.find("10.99.0.10:67"), std::string::npos) << connected;
  EXPECT_EQ(connected.find("255:67"), std::string::npos) << connected;

  auto probe = UdpSocket::Bind(UdpSocket::Family::kIPv4, 0);
  ASSERT_TRUE(probe) << probe.error().Message();
  const auto relayed = [&](const std::string& data) { return RelayedFrom(relay, server, kServerV4, data); };
  ASSERT_EQ(relayed("first"), "10.99.0.1:67");
  const char* changes[] = {
      "ip addr add 10.99.0.2/24 dev up0",
      "ip route add 10.99.0.10/32 dev up0 src 10.99.0.2",
      "ip route add 10.77.0.0/16 dev up0",  // towards no server
      "ip route del 10.99.0.10/32",
      "ip addr del 10.99.0.1/24 dev up0",  // its secondary goes with it: no route left
      "ip addr add 10.99.0.3/24 dev up0",
  };
  ExpectSourceFollows(relay, **probe, server, kServerV4, changes);
  ASSERT_EQ(relayed("last"), "10.99.0.3:67");

  // Read socket by socket: an answer to giaddr waits on the listening
  // socket (0), one to the source on the server's connected socket (1),
  // and the other socket has nothing.
  ASSERT_EQ(relay.SocketCount(), 2u);
  const std::string up0 = std::to_string(if_nametoindex("up0"));
  const struct {
    const char* to;
    size_t socket;
  } answers[] = {{"10.88.0.1", 0}, {"10.99.0.3", 1}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.to);
    ASSERT_TRUE(server.Answer("answer", a.to));
    pollfd readable{relay.SocketFd(a.socket), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 5000), 1);
    auto other = relay.ReceiveWaitingOn(1 - a.socket, 8, 512);
    ASSERT_TRUE(other) << other.error().Message();
    EXPECT_TRUE(other->empty());
    auto got = relay.ReceiveWaitingOn(a.socket, 8, 512);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(std::string(got->front().Data.begin(), got->front().Data.end()), "answer");
    EXPECT_EQ(got->front().From.IP.String() + " ifindex " + std::to_string(got->front().From.InterfaceIndex),
              "10.99.0.10 ifindex " + up0);
  }
  ASSERT_TRUE(server.Answer("answer", "10.88.0.1"));
  EXPECT_EQ(ReceiveOne(relay), "answer from [10.99.0.10]:67 ifindex " + up0);
}

// A relay's DHCPv4 socket on port 67 with a connected socket to its
// server, its customer routes of protocol 200, in a namespace of its own
// joined to the server's.
class ConnectedToServerV4 : public ::testing::Test {
 protected:
  void SetUp() override {
    TALLOWGATE_REQUIRE_NETNS();
    ns_.emplace();
    ASSERT_TRUE(ns_->Ok());
    server_.emplace(ns_->Name());
    ASSERT_TRUE(server_->Ok());
    auto bound = UdpSocket::Bind(UdpSocket::Family::kIPv4, 67);
    ASSERT_TRUE(bound) << bound.error().Message();
    relay_ = std::move(*bound);
    ASSERT_TRUE(relay_->ConnectServers(std::vector<UdpAddr>{kServerV4}, 200));
  }
  // The sender the server sees of a datagram the relay sends now.
  std::string Relayed() { return RelayedFrom(*relay_, *server_, kServerV4, "relayed"); }

  std::optional<Netns> ns_;  // first made, last gone
  std::optional<ServerLinkV4> server_;
  std::unique_ptr<UdpSocket> relay_;
};

// Routes of the relay's own protocol (its customer routes) are kept from
// the notification socket: one towards the server leaves the source as
// it is, the same route of another protocol makes the choice again.
TEST_F(ConnectedToServerV4, TheRelaysOwnRoutesAreNotReadForTheWayToAServer) {
  ASSERT_EQ(Sh("ip addr add 10.99.0.2/24 dev up0"), 0);
  EXPECT_EQ(Relayed(), "10.99.0.1:67");
  ASSERT_EQ(Sh("ip route add 10.99.0.10/32 dev up0 src 10.99.0.2 proto 200"), 0);
  EXPECT_EQ(Relayed(), "10.99.0.1:67");
  ASSERT_EQ(Sh("ip route replace 10.99.0.10/32 dev up0 src 10.99.0.2 proto static"), 0);
  EXPECT_EQ(Relayed(), "10.99.0.2:67");
}

// Once a caller watches the notifications, a send no longer reads them:
// the choice is made again when the caller, having seen the descriptor
// readable, says so.
TEST_F(ConnectedToServerV4, AWatchedSocketMakesItsChoiceAgainWhenToldOfChanges) {
  const int changes = relay_->WatchChanges();
  ASSERT_GE(changes, 0);
  ASSERT_EQ(Sh("ip addr add 10.99.0.2/24 dev up0; ip route add 10.99.0.10/32 dev up0 src 10.99.0.2"), 0);
  EXPECT_EQ(Relayed(), "10.99.0.1:67");
  pollfd readable{changes, POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, 5000), 1);
  relay_->ChangesWaiting();
  EXPECT_EQ(Relayed(), "10.99.0.2:67");
  EXPECT_EQ(poll(&readable, 1, 0), 0);  // read to the end
}

}  // namespace
}  // namespace tallowgate::relay
