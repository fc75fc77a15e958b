// Bursts through the real program: nothing is lost between the kernel's
// buffers and the server, or between the server and the clients' links, and
// a storm on one interface starves neither another interface nor the
// server's replies.
//
//   test's namespace (relay):  d1 <-> c1, d2 <-> c2  (tallowgate captures d1, d2;
//                              the test writes client frames on c1, c2)
//                              up1 10.97.0.2 <-> up0 10.97.0.1 in the server's namespace
//                              (IPv6: 2001:db8:97::2 <-> 2001:db8:97::1)
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"
#include "dhcpv6/message.h"
#include "dhcpv6/relay.h"
#include "support/netns.h"

namespace tallowgate {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using testing::Netns;
using testing::Sh;

constexpr auto kPatience = 20s;

HardwareAddr Mac(uint32_t id) {
  return {0x02, 0x00, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id)};
}

// A broadcast DHCPDISCOVER with this xid, on outer VLAN 100, inner 200.
Bytes Discover(uint32_t xid, uint8_t outerVlan = 100) {
  dhcpv4::Message m;
  m.Op = 1, m.HType = 1, m.Xid = xid;
  m.CHAddr = Mac(xid);
  m.Options[dhcpv4::OptionMessageType] = {dhcpv4::MessageTypeDiscover};
  const Bytes dhcp = dhcpv4::EncodeMessage(m);
  Bytes f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  f.insert(f.end(), m.CHAddr.begin(), m.CHAddr.end());
  f.insert(f.end(), {0x88, 0xa8, 0x00, outerVlan, 0x81, 0x00, 0x00, 200, 0x08, 0x00});
  const size_t total = 20 + 8 + dhcp.size(), udp = 8 + dhcp.size();
  f.insert(f.end(), {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0, 0, 0, 64, 17, 0, 0,
                     0, 0, 0, 0, 255, 255, 255, 255});
  f.insert(f.end(), {0, 68, 0, 67, static_cast<uint8_t>(udp >> 8), static_cast<uint8_t>(udp), 0, 0});
  f.insert(f.end(), dhcp.begin(), dhcp.end());
  return f;
}

// The server's DHCPOFFER for xid, echoing the option 82 that names iface.
Bytes Offer(uint32_t xid, const std::string& iface) {
  dhcpv4::Message m;
  m.Op = 2, m.HType = 1, m.Xid = xid;
  m.CHAddr = Mac(xid);
  m.YIAddr = IPAddr::V4(10, 200, static_cast<uint8_t>(xid >> 8), static_cast<uint8_t>(xid));
  m.Options[dhcpv4::OptionMessageType] = {dhcpv4::MessageTypeOffer};
  return *dhcpv4::AddRelayInfo(m, IPAddr::V4(10, 100, 0, 1), {100, 200}, "site", iface);
}

// The xid of a DHCPv4 message, or of the DHCPv4 message in a tagged frame
// (after the Ethernet header, tags, IPv4 and UDP headers).
uint32_t XidOf(const uint8_t* dhcp) { return uint32_t(dhcp[4]) << 24 | dhcp[5] << 16 | dhcp[6] << 8 | dhcp[7]; }

std::optional<uint32_t> ReplyXid(const uint8_t* f, size_t n) {
  size_t at = 12;
  while (at + 4 <= n && ((f[at] << 8 | f[at + 1]) == 0x8100 || (f[at] << 8 | f[at + 1]) == 0x88a8)) at += 4;
  if (at + 2 + 20 + 8 + 8 > n || f[at] != 0x08 || f[at + 1] != 0x00) return std::nullopt;
  at += 2 + (f[at + 2] & 0x0f) * 4u;
  if ((f[at + 2] << 8 | f[at + 3]) != 68) return std::nullopt;
  return XidOf(f + at + 8);
}

// A DHCPv6 SOLICIT with this transaction ID (its low 24 bits) from the
// client with the matching MAC, on outer VLAN 100, inner 200.
Bytes Solicit(uint32_t xid) {
  const HardwareAddr mac = Mac(xid);
  Bytes dhcp = {dhcpv6::MsgSolicit, static_cast<uint8_t>(xid >> 16), static_cast<uint8_t>(xid >> 8), static_cast<uint8_t>(xid),
                0, 8, 0, 2, 0, 0};  // Elapsed Time
  Bytes f = {0x33, 0x33, 0, 1, 0, 2};
  f.insert(f.end(), mac.begin(), mac.end());
  f.insert(f.end(), {0x88, 0xa8, 0x00, 100, 0x81, 0x00, 0x00, 200, 0x86, 0xdd});
  const size_t udp = 8 + dhcp.size();
  f.insert(f.end(), {0x60, 0, 0, 0, 0, static_cast<uint8_t>(udp), 17, 1});
  f.insert(f.end(), {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, mac[2], mac[3], mac[4], mac[5]});
  f.insert(f.end(), {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2});
  f.insert(f.end(), {0x02, 0x22, 0x02, 0x23, 0, static_cast<uint8_t>(udp), 0, 0});
  f.insert(f.end(), dhcp.begin(), dhcp.end());
  return f;
}

uint32_t Xid6(const dhcpv6::Message& m) {
  const auto& id = m.TransactionID();
  return uint32_t(id[0]) << 16 | id[1] << 8 | id[2];
}

// The transaction ID of a DHCPv6 reply frame (UDP to port 546).
std::optional<uint32_t> ReplyXid6(const uint8_t* f, size_t n) {
  size_t at = 12;
  while (at + 4 <= n && ((f[at] << 8 | f[at + 1]) == 0x8100 || (f[at] << 8 | f[at + 1]) == 0x88a8)) at += 4;
  if (at + 2 + 40 + 8 + 4 > n || f[at] != 0x86 || f[at + 1] != 0xdd) return std::nullopt;
  at += 2 + 40;
  if ((f[at + 2] << 8 | f[at + 3]) != 546) return std::nullopt;
  return uint32_t(f[at + 9]) << 16 | f[at + 10] << 8 | f[at + 11];
}

// Writes frames onto a link, or reads the frames that arrive on it.
struct PacketSocket {
  int fd = -1;
  PacketSocket(const char* iface, bool receive) {
    fd = socket(AF_PACKET, SOCK_RAW, receive ? htons(ETH_P_ALL) : 0);
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = receive ? htons(ETH_P_ALL) : 0;
    a.sll_ifindex = static_cast<int>(if_nametoindex(iface));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int big = 8 << 20, one = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    timeval timeout{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~PacketSocket() { close(fd); }
  bool Send(const Bytes& f) { return send(fd, f.data(), f.size(), 0) == ssize_t(f.size()); }
};

// The relay in the test's namespace, its server in a namespace of its own.
class Burst : public ::testing::Test {
 protected:
  void SetUp() override {
    TALLOWGATE_REQUIRE_NETNS();
    ns_ = std::make_unique<Netns>();
    ASSERT_TRUE(ns_->Ok());
    srv_ = ns_->Name() + "s";
    dir_ = "/tmp/" + ns_->Name();
    ASSERT_EQ(Sh("mkdir -p " + dir_ + " && ip netns add " + srv_), 0);
    ASSERT_EQ(Sh("set -e; for n in 1 2; do ip link add d$n type veth peer name c$n; "
                 "sysctl -qw net.ipv6.conf.d$n.disable_ipv6=1 net.ipv6.conf.c$n.disable_ipv6=1; "
                 "ip link set d$n up; ip link set c$n up; done; "
                 "ip link add up1 type veth peer name up0 netns " + srv_ + "; "
                 "ip addr add 10.97.0.2/24 dev up1; ip link set up1 up; ip addr add 10.100.0.1/32 dev lo; "
                 "ip -n " + srv_ + " addr add 10.97.0.1/24 dev up0; ip -n " + srv_ + " link set up0 up; "
                 "ip -n " + srv_ + " link set lo up; "
                 "ip addr add 2001:db8:97::2/64 dev up1 nodad; "
                 "ip -n " + srv_ + " addr add 2001:db8:97::1/64 dev up0 nodad"),
              0);
    // The server's socket, opened in its namespace by a thread that lives there.
    std::thread([&] {
      int fd = open(("/run/netns/" + srv_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
      close(fd);
      server_ = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(67);
      inet_pton(AF_INET, "10.97.0.1", &a.sin_addr);
      if (bind(server_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close(server_), server_ = -1;
      server6_ = socket(AF_INET6, SOCK_DGRAM, 0);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(547);
      inet_pton(AF_INET6, "2001:db8:97::1", &a6.sin6_addr);
      if (bind(server6_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) close(server6_), server6_ = -1;
    }).join();
    ASSERT_GE(server_, 0);
    ASSERT_GE(server6_, 0);
    for (int fd : {server_, server6_}) {
      int big = 16 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
      timeval timeout{0, 100000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    const std::string config = dir_ + "/relay.yaml";
    std::ofstream(config) << "server_ip: 10.97.0.1\nserver_ipv6: 2001:db8:97::1\nmac: 02:00:5e:00:00:01\n"
                             "giaddr_map: {10.100.0.1: [custs.100]}\ngiaddr_map_v6: {2001:db8:100::1: [custs.100]}\n"
                             "site_id: site\n"
                             "downstream_interfaces: [d1, d2]\n"
                             "debug: {level: info, format: json, timestamps: false}\n";
    relay_ = fork();
    if (relay_ == 0) {
      int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1), dup2(out, 2);
      execl(TALLOWGATE_BINARY, TALLOWGATE_BINARY, "-c", config.c_str(), nullptr);
      _exit(127);
    }
    bool listening = false;
    for (auto deadline = Clock::now() + kPatience; !listening && Clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
      listening = Out().find("Listening for packets") != std::string::npos;
    }
    ASSERT_TRUE(listening) << Out();
  }
  void TearDown() override {
    if (relay_ > 0) {
      // A relay that does not end within 10 s of SIGTERM is killed.
      kill(relay_, SIGTERM);
      int status;
      bool ended = false;
      for (auto deadline = Clock::now() + 10s; !ended && Clock::now() < deadline;) {
        ended = waitpid(relay_, &status, WNOHANG) != 0;
        if (!ended) std::this_thread::sleep_for(20ms);
      }
      if (!ended) {
        ADD_FAILURE() << "the relay ignored SIGTERM for 10 s; killed";
        kill(relay_, SIGKILL);
        waitpid(relay_, &status, 0);
      }
    }
    if (server_ >= 0) close(server_);
    if (server6_ >= 0) close(server6_);
    if (!srv_.empty()) Sh("ip netns del " + srv_ + " 2>/dev/null");
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }

  std::string Out() {
    std::ifstream in(dir_ + "/out");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Receives at the server until done() or kPatience; for each datagram,
  // got(xid, circuit-ID interface).
  template <typename Got, typename Done>
  void Serve(Got got, Done done) {
    uint8_t buf[4096];
    for (auto deadline = Clock::now() + kPatience; !done() && Clock::now() < deadline;) {
      ssize_t n = recv(server_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto msg = dhcpv4::ParseMessage(std::span<const uint8_t>(buf, size_t(n)));
      if (!msg) continue;
      auto info = dhcpv4::ParseRelayInfo(*msg);
      got(msg->Xid, info ? info->DownstreamIface : "");
    }
  }

  void SendToRelay(const Bytes& datagram) {
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(67);
    inet_pton(AF_INET, "10.97.0.2", &relay.sin_addr);
    sendto(server_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  }

  std::unique_ptr<Netns> ns_;
  std::string srv_, dir_;
  int server_ = -1, server6_ = -1;
  pid_t relay_ = -1;
};

// 1000 distinct DISCOVERs back to back on each of two interfaces all reach
// the server, each interface's in the order sent; then 1000 replies back to
// back all leave as frames on the interface they name.
TEST_F(Burst, AThousandOnEachInterfaceAndAThousandRepliesAllArrive) {
  constexpr uint32_t kBurst = 1000;
  PacketSocket c1("c1", false), c2("c2", false);
  for (uint32_t i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(c1.Send(Discover(0x10000 + i)));
    ASSERT_TRUE(c2.Send(Discover(0x20000 + i)));
  }
  std::map<std::string, std::vector<uint32_t>> arrived;
  size_t total = 0;
  Serve([&](uint32_t xid, const std::string& iface) { arrived[iface].push_back(xid), ++total; },
        [&] { return total >= 2 * kBurst; });
  for (auto [iface, base] : {std::pair{"d1", 0x10000u}, std::pair{"d2", 0x20000u}}) {
    std::vector<uint32_t> sent(kBurst);
    for (uint32_t i = 0; i < kBurst; ++i) sent[i] = base + i;
    EXPECT_EQ(arrived[iface], sent) << iface << ": " << arrived[iface].size() << " arrived";
  }

  PacketSocket clients("c1", true);
  for (uint32_t i = 0; i < kBurst; ++i) SendToRelay(Offer(0x30000 + i, "d1"));
  std::set<uint32_t> frames;
  uint8_t buf[2048];
  for (auto deadline = Clock::now() + kPatience; frames.size() < kBurst && Clock::now() < deadline;) {
    ssize_t n = recv(clients.fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    if (auto xid = ReplyXid(buf, size_t(n)); xid && *xid >= 0x30000) frames.insert(*xid);
  }
  EXPECT_EQ(frames.size(), kBurst);
  EXPECT_EQ(Out().find("Kernel dropped captured frames"), std::string::npos);
}

// The same for DHCPv6: 1000 distinct SOLICITs back to back on each of two
// interfaces all reach the server as Relay-Forwards, each interface's in the
// order sent; the server's 1000 Relay-Replies to d1's back to back all leave
// as frames.
TEST_F(Burst, AThousandSolicitsOnEachInterfaceAndAThousandRelayRepliesAllArrive) {
  constexpr uint32_t kBurst = 1000;
  PacketSocket c1("c1", false), c2("c2", false);
  for (uint32_t i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(c1.Send(Solicit(0x10000 + i)));
    ASSERT_TRUE(c2.Send(Solicit(0x20000 + i)));
  }
  std::map<std::string, std::vector<uint32_t>> arrived;
  std::vector<dhcpv6::Message> fromD1;
  size_t total = 0;
  uint8_t buf[4096];
  for (auto deadline = Clock::now() + kPatience; total < 2 * kBurst && Clock::now() < deadline;) {
    ssize_t n = recv(server6_, buf, sizeof buf, 0);
    if (n <= 0) continue;
    auto forward = dhcpv6::ParseMessage(std::span<const uint8_t>(buf, size_t(n)));
    ASSERT_TRUE(forward && forward->Type() == dhcpv6::MsgRelayForw);
    auto inner = dhcpv6::InnermostMessage(*forward);
    const dhcpv6::Option* id = forward->FindOption(dhcpv6::OptInterfaceID);
    ASSERT_TRUE(inner && id);
    auto circuit = packet::SplitCircuitId(std::string(id->Data.begin(), id->Data.end()));
    ASSERT_TRUE(circuit);
    const std::string iface = circuit->DownstreamIface;
    arrived[iface].push_back(Xid6(*inner)), ++total;
    if (iface == "d1") fromD1.push_back(*forward);
  }
  for (auto [iface, base] : {std::pair{"d1", 0x10000u}, std::pair{"d2", 0x20000u}}) {
    std::vector<uint32_t> sent(kBurst);
    for (uint32_t i = 0; i < kBurst; ++i) sent[i] = base + i;
    EXPECT_EQ(arrived[iface], sent) << iface << ": " << arrived[iface].size() << " arrived";
  }

  PacketSocket clients("c1", true);
  sockaddr_in6 relay{};
  relay.sin6_family = AF_INET6;
  relay.sin6_port = htons(547);
  inet_pton(AF_INET6, "2001:db8:97::2", &relay.sin6_addr);
  for (const dhcpv6::Message& forward : fromD1) {
    auto inner = dhcpv6::InnermostMessage(forward);
    dhcpv6::Message advertise = dhcpv6::Message::ClientServer(dhcpv6::MsgAdvertise, inner->TransactionID());
    dhcpv6::Message reply = dhcpv6::Message::Relay(dhcpv6::MsgRelayRepl, 0, forward.LinkAddr(), forward.PeerAddr());
    reply.AppendOption(dhcpv6::OptRelayMsg, dhcpv6::EncodeMessage(advertise));
    for (uint16_t echoed : {dhcpv6::OptInterfaceID, dhcpv6::OptClientLinkLayerAddr})
      if (const dhcpv6::Option* o = forward.FindOption(echoed)) reply.AppendOption(*o);
    const Bytes datagram = dhcpv6::EncodeMessage(reply);
    sendto(server6_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  }
  std::set<uint32_t> frames;
  for (auto deadline = Clock::now() + kPatience; frames.size() < fromD1.size() && Clock::now() < deadline;) {
    ssize_t n = recv(clients.fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    if (auto xid = ReplyXid6(buf, size_t(n)); xid && *xid >= 0x10000) frames.insert(*xid);
  }
  EXPECT_EQ(frames.size(), kBurst);
  EXPECT_EQ(Out().find("Kernel dropped captured frames"), std::string::npos);
}

// A storm on d1, more than the relay can take: the kernel drops its excess,
// while every DISCOVER on d2 and every reply from the server still gets
// through during the storm. The storm's VLAN has no giaddr, so the relay
// captures, parses and drops it without forwarding: relayed, it would
// overflow this test's own server socket and lose d2's DISCOVERs there,
// outside the relay.
TEST_F(Burst, AStormOnOneInterfaceStarvesNeitherAnotherNorTheServer) {
  constexpr uint32_t kQuiet = 100;
  std::atomic<bool> storming{true};
  std::jthread storm([&] {
    PacketSocket c1("c1", false);
    std::vector<Bytes> frames;
    for (uint32_t i = 0; i < 256; ++i) frames.push_back(Discover(0x10000 + i, 101));
    for (auto end = Clock::now() + kPatience; storming && Clock::now() < end;)
      for (const Bytes& f : frames) c1.Send(f);
  });
  PacketSocket c2("c2", false), clients("c2", true);
  std::this_thread::sleep_for(300ms);  // the storm fills d1's ring
  std::set<uint32_t> fromD2, frames;
  std::jthread quiet([&] {
    for (uint32_t i = 0; i < kQuiet; ++i) {
      c2.Send(Discover(0x20000 + i));
      SendToRelay(Offer(0x30000 + i, "d2"));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::jthread countFrames([&] {
    uint8_t buf[2048];
    for (auto deadline = Clock::now() + kPatience; frames.size() < kQuiet && Clock::now() < deadline;) {
      ssize_t n = recv(clients.fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      if (auto xid = ReplyXid(buf, size_t(n)); xid && *xid >= 0x30000) frames.insert(*xid);
    }
  });
  Serve([&](uint32_t xid, const std::string& iface) { if (iface == "d2") fromD2.insert(xid); },
        [&] { return fromD2.size() >= kQuiet; });
  quiet.join();
  countFrames.join();
  storming = false;
  storm.join();
  EXPECT_EQ(fromD2.size(), kQuiet);
  EXPECT_EQ(frames.size(), kQuiet);
}

}  // namespace
}  // namespace tallowgate
