// Throughput of the relay's two busy paths, each as a ratio to its practical
// limit, measured side by side in one run:
//
//   client path   tagged DHCPDISCOVER frames in, datagrams to the server out:
//                 the relay against reference_loop (libpcap read + one UDP
//                 send per frame) on the same interface and the same load,
//                 and against the same loop sending in batches (sendmmsg),
//                 as the relay does;
//   DHCPACK path  a burst of DHCPACKs from the server, each a route replace
//                 and a reply frame: the relay against `ip -batch` replacing
//                 the same routes.
//
// Lab (three network namespaces, made and removed by this program):
//
//   gen:  load generator (AF_PACKET on gen0), reply-frame counter
//           gen0 <-> rly0
//   rly:  the contender (relay or reference loop), pinned to CPU 1;
//         giaddr 10.100.0.1 on lo, stand-in customer links custs.100 and
//         custs.100.200 (ifb: the kernel may lack 802.1Q and dummy links)
//           up1 10.98.0.2 <-> up0 10.98.0.1
//   srv:  the server: counts datagrams (read every 2 ms, not woken for
//         each, in the turns flat out and at fixed rates), sends the
//         DHCPACK bursts
//
// This program's own threads (generator, server, counter) are pinned to
// CPU 0. The harness and each contender run in scheduling groups of their
// own (see OwnSchedulingGroup). Contenders take alternating turns; each turn starts its contender
// afresh and measures one second after a short warm-up. The medians and their
// ratio are printed. Absolute rates on a shared machine swing from minute to
// minute; the ratio of neighbouring turns does not.
//
// Both client paths run, DHCPv4 DISCOVERs and DHCPv6 SOLICITs (against
// loops that send Relay-Forward-sized datagrams to port 547), flat out and
// at each fixed rate of --rates, where the CPU time per message (all
// threads, from /proc/PID/task/*/schedstat) of the relay and of the plain
// loop is compared; the DHCPACK path likewise at those rates, against
// ip -batch's CPU per route with its route replaces written into its
// standard input at the same rate (and, for reference, its CPU per route in
// whole batches run flat out). --memory instead reports the relay's resident
// size after a burst of 2000 DISCOVERs on each of two interfaces, at MTU
// 1500 and 9000.
//
//   relay_throughput [--turns N] [--acks N] [--acks-only] [--relay BINARY] [--rates R,R..]
//                    [--compare BINARY] [--compare-yaml TEXT] [--memory]
//                    [--client-only]
//
// --acks-only runs the DHCPACK turns alone (no client-path turns).
// --client-only runs the client-path turns alone (both families), not the
// DHCPACK path.
// --compare runs a second relay binary (with TEXT appended to its
// configuration) in the client-path turns (flat out, closed loop, fixed
// rates) and the DHCPACK turns as well and prints
// its ratios to the first: the cost of a feature, measured the same way
// (the same binary with --compare-yaml "routes: {...}" gives the cost of
// the routes section). Needs root, ip,
// taskset.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"

#include "harness.h"

namespace {

using namespace tallowgate::bench;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
namespace dhcpv4 = tallowgate::dhcpv4;
using tallowgate::HardwareAddr;
using tallowgate::IPAddr;

constexpr const char* kServerIP = "10.98.0.1";
constexpr const char* kServerIPv6 = "2001:db8:ff::1";
constexpr const char* kRelayUpIP = "10.98.0.2";
constexpr const char* kGiaddr = "10.100.0.1";

// The three namespaces and their links; removed on destruction.
struct Lab {
  std::string gen, rly, srv;
  bool ok = false;

  Lab() {
    const std::string p = fmt::format("tgbench{}", getpid());
    gen = p + "gen", rly = p + "rly", srv = p + "srv";
    ok = Run(fmt::format(
             "set -e; exec >/dev/null; G={0}; R={1}; S={2}; "
             "ip netns add $G; ip netns add $R; ip netns add $S; "
             "ip link add gen0 netns $G type veth peer name rly0 netns $R; "
             "ip link add up0 netns $S type veth peer name up1 netns $R; "
             "for n in $G $R $S; do ip -n $n link set lo up; done; "
             "ip netns exec $G sysctl -qw net.ipv6.conf.gen0.disable_ipv6=1; "
             "ip netns exec $R sysctl -qw net.ipv6.conf.rly0.disable_ipv6=1; "
             "ip -n $G link set gen0 up; ip -n $R link set rly0 up; "
             "ip -n $R addr add {3}/24 dev up1; ip -n $R link set up1 up; "
             "ip -n $S addr add {4}/24 dev up0; ip -n $S link set up0 up; "
             "ip -n $R addr add {5}/32 dev lo; "
             "ip -n $R addr add 2001:db8:ff::2/64 dev up1 nodad; ip -n $S addr add 2001:db8:ff::1/64 dev up0 nodad; "
             "ip link add gen1 netns $G type veth peer name rly1 netns $R; "
             "ip netns exec $G sysctl -qw net.ipv6.conf.gen1.disable_ipv6=1; "
             "ip netns exec $R sysctl -qw net.ipv6.conf.rly1.disable_ipv6=1; "
             "ip -n $G link set gen1 up; ip -n $R link set rly1 up; "
             // Parentless stand-ins: the kernel may lack 802.1Q, and a veth
             // would name its peer as its parent, which the relay's check
             // of the customer link's owner refuses.
             "ip -n $R link add custs.100 type ifb; ip -n $R link add custs.100.200 type ifb; "
             "for l in custs.100 custs.100.200; do ip -n $R link set $l up; done",
             gen, rly, srv, kRelayUpIP, kServerIP, kGiaddr)) == 0;
  }
  ~Lab() { Run(fmt::format("ip netns del {} 2>/dev/null; ip netns del {} 2>/dev/null; ip netns del {} 2>/dev/null", gen, rly, srv)); }

  // Moves the calling thread into namespace name.
  static bool Enter(const std::string& name) {
    int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
  }
};

// A contender: a process in the relay's namespace, pinned to its CPU.
class Process {
 public:
  // stdinFd, when not -1, becomes the process's standard input; errPath,
  // when given, takes its standard error (truncated) instead of the log.
  Process(const std::string& ns, std::vector<std::string> args, const std::string& logPath, int stdinFd = -1,
          const std::string& errPath = {}) {
    std::vector<std::string> full = {"ip", "netns", "exec", ns, "taskset", "-c", std::to_string(kContenderCpu)};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      OwnSchedulingGroup();
      int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) dup2(log, 1), dup2(log, 2);
      if (!errPath.empty()) {
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
      }
      if (stdinFd >= 0) dup2(stdinFd, 0);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Process() { Stop(); }
  pid_t Pid() const { return pid_; }
  // CPU time used so far (user + system), in clock ticks.
  long CpuTicks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 15 && in >> field; ++i)
      if (i >= 14) ticks += std::atol(field.c_str());
    return ticks;
  }
  // SIGTERM, then SIGKILL after 5 s. Returns the exit status (or -1).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return pid_ = 0, status;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return -1;
  }
  // Waits for the process to end by itself; its wall time from the fork
  // (a clock started only here would miss whatever the process did while
  // this thread was not yet waiting, all of it when it had ended already).
  std::chrono::duration<double> Wait() {
    int status;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return Clock::now() - started_;
  }
  // Waits for the process to end by itself; its exit status, or -1 when it
  // did not exit.
  int Exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits for the process to end by itself; the CPU time (user + system)
  // of it and its children, in seconds.
  double WaitCpu() {
    int status;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    pid_ = 0;
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  // CPU time used so far by all its threads (user + system), in
  // nanoseconds, from the scheduler's own count (/proc/PID/task/*/schedstat):
  // finer than the clock ticks of /proc/PID/stat.
  uint64_t CpuNanoseconds() const {
    uint64_t total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    if (DIR* d = opendir(tasks.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
        uint64_t ns = 0;
        if (in >> ns) total += ns;
      }
      closedir(d);
    }
    return total;
  }
  // Resident memory (VmRSS), in KiB.
  long ResidentKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
  }

 private:
  pid_t pid_ = -1;
  Clock::time_point started_{};
};

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += p[i] << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

HardwareAddr ClientMAC(int i) {
  return HardwareAddr{0x02, 0x00, 0x00, 0x01, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
}

// A DHCPDISCOVER from client i on outer VLAN 100, inner 200 (802.1ad, then
// 802.1Q), broadcast, as a CPE behind the access switch sends it.
Bytes DiscoverFrame(int i) {
  dhcpv4::Message m;
  m.Op = 1, m.HType = 1, m.Xid = static_cast<uint32_t>(i);
  m.CHAddr = ClientMAC(i);
  m.Options[dhcpv4::OptionMessageType] = {dhcpv4::MessageTypeDiscover};
  const Bytes dhcp = dhcpv4::EncodeMessage(m);
  Bytes f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  f.insert(f.end(), m.CHAddr.begin(), m.CHAddr.end());
  f.insert(f.end(), {0x88, 0xa8, 0x00, 100, 0x81, 0x00, 0x00, 200, 0x08, 0x00});
  const size_t ip = f.size();
  const size_t total = 20 + 8 + dhcp.size();
  f.insert(f.end(), {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0, 0, 0, 64, 17, 0, 0,
                     0, 0, 0, 0, 255, 255, 255, 255});
  const uint16_t sum = Checksum(&f[ip], 20);
  f[ip + 10] = static_cast<uint8_t>(sum >> 8), f[ip + 11] = static_cast<uint8_t>(sum);
  const size_t udp = 8 + dhcp.size();
  f.insert(f.end(), {0, 68, 0, 67, static_cast<uint8_t>(udp >> 8), static_cast<uint8_t>(udp), 0, 0});
  f.insert(f.end(), dhcp.begin(), dhcp.end());
  return f;
}

// A DHCPv6 SOLICIT from client i (its DUID-LL the client's MAC) on outer
// VLAN 100, inner 200, to All_DHCP_Relay_Agents_and_Servers.
Bytes SolicitFrame(int i) {
  const HardwareAddr mac = ClientMAC(i);
  Bytes dhcp = {1, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  dhcp.insert(dhcp.end(), {0, 1, 0, 10, 0, 3, 0, 1});  // Client Identifier: DUID-LL, Ethernet
  dhcp.insert(dhcp.end(), mac.begin(), mac.end());
  dhcp.insert(dhcp.end(), {0, 8, 0, 2, 0, 0});  // Elapsed Time
  dhcp.insert(dhcp.end(), {0, 6, 0, 4, 0, 23, 0, 24});  // Option Request: DNS servers, domains
  Bytes f = {0x33, 0x33, 0x00, 0x01, 0x00, 0x02};
  f.insert(f.end(), mac.begin(), mac.end());
  f.insert(f.end(), {0x88, 0xa8, 0x00, 100, 0x81, 0x00, 0x00, 200, 0x86, 0xdd});
  const size_t udp = 8 + dhcp.size();
  f.insert(f.end(), {0x60, 0, 0, 0, static_cast<uint8_t>(udp >> 8), static_cast<uint8_t>(udp), 17, 1});
  f.insert(f.end(), {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
  f.insert(f.end(), {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2});
  const size_t ip = f.size() - 32;
  f.insert(f.end(), {0x02, 0x22, 0x02, 0x23, static_cast<uint8_t>(udp >> 8), static_cast<uint8_t>(udp), 0, 0});
  f.insert(f.end(), dhcp.begin(), dhcp.end());
  // UDP checksum over the pseudo-header (addresses, length, next header).
  uint32_t sum = static_cast<uint32_t>(udp) + 17;
  for (size_t k = ip; k + 1 < f.size(); k += 2) sum += f[k] << 8 | f[k + 1];
  if ((f.size() - ip) % 2) sum += f.back() << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const uint16_t check = static_cast<uint16_t>(~sum);
  f[ip + 32 + 6] = static_cast<uint8_t>(check >> 8), f[ip + 32 + 7] = static_cast<uint8_t>(check);
  return f;
}

IPAddr ClientAddress(int i) {
  return IPAddr::V4(10, static_cast<uint8_t>(200 + (i >> 16)), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
}

// The server's DHCPACK for client i, with the option 82 the relay put into
// the request, as the server echoes it back (RFC 3046 section 2.2).
Bytes Ack(int i, uint16_t outer = 100, uint16_t inner = 200) {
  dhcpv4::Message m;
  m.Op = 2, m.HType = 1, m.Xid = static_cast<uint32_t>(i);
  m.CHAddr = ClientMAC(i);
  m.YIAddr = ClientAddress(i);
  m.Options[dhcpv4::OptionMessageType] = {dhcpv4::MessageTypeAck};
  m.Options[54] = {10, 98, 0, 1};
  m.Options[dhcpv4::OptionLeaseTime] = {0, 0, 0x0e, 0x10};
  return *dhcpv4::AddRelayInfo(m, *IPAddr::Parse(kGiaddr), {outer, inner}, "bench", "rly0");
}

// What the load generator sends: the frames, cycled through, and the rate
// (0: as fast as it can, 64 frames per system call; else frames a second,
// each on its own, evenly spaced).
struct Load {
  std::atomic<const std::vector<Bytes>*> frames{nullptr};
  std::atomic<int> rate{0};
};

// Closed loop: kInFlight messages outstanding, a new one sent for each
// answer. Mode 1 (client path): each datagram at the server sends the next
// frame on gen0. Mode 2 (DHCPACK path): each reply frame counted on gen0
// sends the next DHCPACK. After 100 ms without an answer (the contender
// starting, or frames lost) the messages out are counted lost and
// kInFlight new ones go.
struct ClosedLoop {
  static constexpr uint64_t kInFlight = 16;
  std::atomic<int> mode{0};
  const std::vector<Bytes>* messages = nullptr;
  int fd = -1;  // mode 1: packet socket on gen0; mode 2: the server's socket
  sockaddr_in to{};
  std::mutex mu;
  uint64_t sent = 0, answered = 0, next = 0;
  Clock::time_point lastAnswer{};

  void Start(int m, const std::vector<Bytes>* list, int socket) {
    std::lock_guard lock(mu);
    messages = list, fd = socket, sent = answered = 0, lastAnswer = {};
    mode = m;
  }
  void Stop() { mode = 0; }
  // n answers came (0: a time-out passed without any).
  void Answered(int m, uint64_t n) {
    if (mode.load(std::memory_order_relaxed) != m) return;
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    if (n > 0) lastAnswer = now;
    else if (now - lastAnswer < 100ms) return;  // another thread's time-out: answers are coming
    else sent = answered, lastAnswer = now;
    answered += n;
    if (answered > sent) sent = answered;  // an answer to a message counted lost
    while (sent - answered < kInFlight) {
      const Bytes& b = (*messages)[next++ % messages->size()];
      if (m == 1) send(fd, b.data(), b.size(), 0);
      else sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ++sent;
    }
  }
};

// The load generator, on gen0, while load.frames is set.
void Generate(std::stop_token stop, const std::string& ns, const Load& load) {
  if (!Lab::Enter(ns)) return;
  prctl(PR_SET_TIMERSLACK, 1000UL);  // even spacing at tens of microseconds
  int fd = socket(AF_PACKET, SOCK_RAW, 0);
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_ifindex = static_cast<int>(if_nametoindex("gen0"));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  constexpr size_t kBatch = 64;
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  size_t next = 0;
  const std::vector<Bytes>* was = nullptr;
  int wasRate = 0;
  Clock::time_point start;
  uint64_t sent = 0;
  while (!stop.stop_requested()) {
    const std::vector<Bytes>* frames = load.frames.load(std::memory_order_relaxed);
    const int rate = load.rate.load(std::memory_order_relaxed);
    if (frames == nullptr) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (frames != was || rate != wasRate) was = frames, wasRate = rate, start = Clock::now(), sent = 0;
    if (rate > 0) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      for (auto due = static_cast<uint64_t>(elapsed * rate); sent < due; ++sent, next = (next + 1) % frames->size())
        send(fd, (*frames)[next].data(), (*frames)[next].size(), 0);
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(static_cast<double>(sent + 1) / rate)));
      continue;
    }
    for (size_t k = 0; k < kBatch; ++k, next = (next + 1) % frames->size()) {
      iov[k] = {const_cast<uint8_t*>((*frames)[next].data()), (*frames)[next].size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    sendmmsg(fd, msgs.data(), kBatch, 0);
  }
  close(fd);
}

// Writes count frames back to back on iface (in ns), 64 per system call.
void Burst(const std::string& ns, const char* iface, const std::vector<Bytes>& frames, size_t count) {
  std::thread([&] {
    if (!Lab::Enter(ns)) return;
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_ifindex = static_cast<int>(if_nametoindex(iface));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    for (size_t k = 0; k < count; ++k)
      send(fd, frames[k % frames.size()].data(), frames[k % frames.size()].size(), 0);
    close(fd);
  }).join();
}

// The server: counts every datagram that reaches it. While drain is set
// (the turns flat out and at fixed rates), it reads what has come every
// 2 ms instead of waiting in recvmmsg, for the reason CountReplies gives:
// a server that waits for each datagram is woken at the sender's expense,
// and how often depends on how the sender's datagrams fall in time.
void Serve(std::stop_token stop, int fd, std::atomic<uint64_t>& received, ClosedLoop& closed,
           const std::atomic<bool>& drain) {
  constexpr size_t kBatch = 64;
  std::vector<std::array<uint8_t, 2048>> buffers(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  while (!stop.stop_requested()) {
    for (size_t k = 0; k < kBatch; ++k) {
      iov[k] = {buffers[k].data(), buffers[k].size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    const bool draining = drain.load(std::memory_order_relaxed);
    int n = recvmmsg(fd, msgs.data(), kBatch, draining ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
    if (n > 0) received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    if (n < 0 && draining) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    closed.Answered(1, n > 0 ? static_cast<uint64_t>(n) : 0);
  }
}

// Counts the DHCPv4 reply frames (UDP to port 68) that reach the clients'
// side. While drain is set, it reads what has come every 10 ms instead of
// waiting in recvfrom: a veth hands a frame to its peer in the sender's
// own context, so a counter that waits for each frame is woken, across
// CPUs, at the contender's expense, which no NIC's transmit costs.
void CountReplies(std::stop_token stop, int fd, std::atomic<uint64_t>& replies, ClosedLoop& closed,
                  const std::atomic<bool>& drain) {
  uint8_t f[2048];
  while (!stop.stop_requested()) {
    const bool draining = drain.load(std::memory_order_relaxed);
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, f, sizeof f, draining ? MSG_DONTWAIT : 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 && draining) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (n <= 0) closed.Answered(2, 0);
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
    size_t at = 12;
    while (at + 4 <= size_t(n) && ((f[at] << 8 | f[at + 1]) == 0x8100 || (f[at] << 8 | f[at + 1]) == 0x88a8)) at += 4;
    if (at + 2 + 20 + 8 > size_t(n) || f[at] != 0x08 || f[at + 1] != 0x00) continue;
    at += 2 + (f[at + 2] & 0x0f) * 4u;
    if ((f[at + 2] << 8 | f[at + 3]) == 68) replies.fetch_add(1, std::memory_order_relaxed), closed.Answered(2, 1);
  }
}

// A UDP socket of the server's, or a packet socket on gen0, made inside ns,
// with a 100 ms receive time-out so their threads notice the stop.
int SocketIn(const std::string& ns, std::function<int()> make) {
  int fd = -1;
  std::thread([&] {
    if (Lab::Enter(ns)) fd = make();
  }).join();
  if (fd >= 0) {
    timeval timeout{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int big = 16 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  }
  return fd;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Options {
  int turns = 5;
  int acks = 2000;
  std::vector<int> rates = {5000, 20000};
  bool memory = false;
  bool acksOnly = false;  // --acks-only: the DHCPACK turns alone
  bool clientOnly = false;  // --client-only: no DHCPACK turns
  std::vector<int> scale;  // --scale: numbers of customer links
  std::string relay = TALLOWGATE_BINARY;
  std::string compare;
  std::string compareYaml;
};

// The generator's frames carry an 802.1ad outer tag (0x88a8), so the relay
// is told to expect it (else it warns about every interface's frames).
std::string RelayConfig(const std::string& extra, const char* downstream = "rly0") {
  return fmt::format(
      "server_ip: {}\nserver_ipv6: {}\nmac: 02:7a:00:00:00:01\n"
      "giaddr_map:\n  {}: [custs.100]\ngiaddr_map_v6:\n  2001:db8:100::1: [custs.100]\n"
      "downstream_interfaces: [{}]\nsite_id: bench\nouter_vlan_protocol: 802.1ad\n{}\n",
      kServerIP, kServerIPv6, kGiaddr, downstream, extra);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--memory") {
      opt.memory = true;
      continue;
    }
    if (key == "--acks-only") {
      opt.acksOnly = true;
      continue;
    }
    if (key == "--client-only") {
      opt.clientOnly = true;
      continue;
    }
    if (i + 1 >= argc) return std::fprintf(stderr, "option %s needs a value\n", key.c_str()), 2;
    std::string value = argv[++i];
    if (key == "--turns") opt.turns = std::max(1, std::atoi(value.c_str()));
    else if (key == "--acks") opt.acks = std::clamp(std::atoi(value.c_str()), 1, 60000);
    else if (key == "--relay") opt.relay = value;
    else if (key == "--compare") opt.compare = value;
    else if (key == "--compare-yaml") opt.compareYaml = value;
    else if (key == "--scale") {
      for (size_t at = 0; at < value.size();) {
        size_t comma = value.find(',', at);
        if (int n = std::atoi(value.substr(at, comma - at).c_str()); n > 0) opt.scale.push_back(n);
        at = comma == std::string::npos ? value.size() : comma + 1;
      }
    } else if (key == "--rates") {
      opt.rates.clear();
      for (size_t at = 0; at < value.size();) {
        size_t comma = value.find(',', at);
        if (int r = std::atoi(value.substr(at, comma - at).c_str()); r > 0) opt.rates.push_back(r);
        at = comma == std::string::npos ? value.size() : comma + 1;
      }
    } else return std::fprintf(stderr, "unknown option %s\n", key.c_str()), 2;
  }
  if (geteuid() != 0) return std::fprintf(stderr, "relay_throughput: needs root (network namespaces)\n"), 2;
  if (std::thread::hardware_concurrency() < 2) std::fprintf(stderr, "warning: fewer than 2 CPUs; pinning is moot\n");
  signal(SIGPIPE, SIG_IGN);
  // A session of its own needs a process that leads no process group.
  if (getpgrp() == getpid()) {
    pid_t child = fork();
    if (child != 0) {
      int status = 1;
      waitpid(child, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
  }
  OwnSchedulingGroup();
  Pin(kHarnessCpu);  // every thread made from here on inherits it

  Lab lab;
  if (!lab.ok) return std::fprintf(stderr, "relay_throughput: cannot build the lab\n"), 1;
  char scratchTemplate[] = "/tmp/tallowgate-bench.XXXXXX";
  const std::string scratch = mkdtemp(scratchTemplate);
  const std::string config = scratch + "/relay.yaml", compareConfig = scratch + "/compare.yaml";
  const std::string twoConfig = scratch + "/two.yaml";
  std::ofstream(config) << RelayConfig("");
  std::ofstream(compareConfig) << RelayConfig(opt.compareYaml);
  std::ofstream(twoConfig) << RelayConfig("", "rly0, rly1");
  const std::string log = scratch + "/contenders.log";

  int serverFd = SocketIn(lab.srv, [] {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(67);
    inet_pton(AF_INET, kServerIP, &a.sin_addr);
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
  });
  int server6Fd = SocketIn(lab.srv, [] {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(547);
    inet_pton(AF_INET6, kServerIPv6, &a.sin6_addr);
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
  });
  int tapFd = SocketIn(lab.gen, [] {
    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    // Not the generator's own frames: the counter would spend CPU 0 on them.
    int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = static_cast<int>(if_nametoindex("gen0"));
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
  });
  if (serverFd < 0 || server6Fd < 0 || tapFd < 0)
    return std::fprintf(stderr, "relay_throughput: cannot open the lab's sockets\n"), 1;

  Load load;
  std::atomic<uint64_t> received{0}, replies{0};
  std::jthread generator([&](std::stop_token s) { Generate(s, lab.gen, load); });
  ClosedLoop closed;
  int genFd = SocketIn(lab.gen, [] {
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_ifindex = static_cast<int>(if_nametoindex("gen0"));
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
  });
  std::atomic<bool> drainReplies{false}, drainServers{false};
  std::jthread server([&](std::stop_token s) { Serve(s, serverFd, received, closed, drainServers); });
  std::jthread server6([&](std::stop_token s) { Serve(s, server6Fd, received, closed, drainServers); });
  std::jthread counter([&](std::stop_token s) { CountReplies(s, tapFd, replies, closed, drainReplies); });

  std::vector<Bytes> discovers, solicits;
  for (int i = 0; i < 1024; ++i) discovers.push_back(DiscoverFrame(i)), solicits.push_back(SolicitFrame(i));

  sockaddr_in relayAddr{};
  relayAddr.sin_family = AF_INET;
  relayAddr.sin_port = htons(67);
  inet_pton(AF_INET, kRelayUpIP, &relayAddr.sin_addr);
  closed.to = relayAddr;
  auto send = [&](const Bytes& b) {
    sendto(serverFd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&relayAddr), sizeof relayAddr);
  };
  // A DHCPACK-path contender started afresh; ready once a probe DHCPACK
  // comes back as a frame (*startup: from the start to then). Null when it
  // never answers.
  auto StartAckContender = [&](const std::vector<std::string>& args, const Bytes& probe,
                               std::chrono::duration<double>& startup) -> std::unique_ptr<Process> {
    const auto t0 = Clock::now();
    auto p = std::make_unique<Process>(lab.rly, args, log);
    for (auto deadline = t0 + 10s; Clock::now() < deadline;) {
      const uint64_t before = replies.load();
      send(probe);
      for (auto wait = Clock::now() + 20ms; Clock::now() < wait;) {
        if (replies.load() > before) {
          startup = Clock::now() - t0;
          std::this_thread::sleep_for(100ms);
          return p;
        }
        std::this_thread::sleep_for(200us);
      }
    }
    std::fprintf(stderr, "relay_throughput: %s answers no DHCPACK (log: %s)\n", args[0].c_str(), log.c_str());
    return nullptr;
  };
  // DHCPACKs back to back: replies a second.
  auto AckBurst = [&](const std::vector<Bytes>& list, int* incomplete) {
    const uint64_t before = replies.load();
    const uint64_t want = before + list.size();
    const auto t0 = Clock::now();
    for (const Bytes& a : list) send(a);
    for (auto deadline = t0 + 30s; replies.load() < want && Clock::now() < deadline;) std::this_thread::sleep_for(100us);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (replies.load() < want) ++*incomplete;
    std::this_thread::sleep_for(50ms);
    return static_cast<double>(replies.load() - before) / seconds;
  };
  // Closed loop, kInFlight DHCPACKs outstanding: replies a second.
  auto AckClosedLoop = [&](const std::vector<Bytes>& list) {
    closed.Start(2, &list, serverFd);
    closed.Answered(2, 0);
    std::this_thread::sleep_for(300ms);
    const uint64_t r0 = replies.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(1s);
    const double rate = static_cast<double>(replies.load() - r0) / std::chrono::duration<double>(Clock::now() - t0).count();
    closed.Stop();
    std::this_thread::sleep_for(50ms);
    return rate;
  };
  // Calls emit(first), emit(first + 1), ... at rate a second, evenly
  // spaced (the generator's pacing), for span; returns the next index.
  auto Pace = [](int rate, Clock::duration span, uint64_t first, const std::function<void(uint64_t)>& emit) {
    const auto t0 = Clock::now();
    uint64_t sent = 0;
    for (auto end = t0 + span; Clock::now() < end;) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      for (auto due = static_cast<uint64_t>(elapsed * rate); sent < due; ++sent) emit(first + sent);
      std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(static_cast<double>(sent + 1) / rate)));
    }
    return first + sent;
  };
  // A fixed-rate turn: a warm-up at the rate, then the counting window.
  constexpr auto kPacedWarmUp = 300ms;
  constexpr auto kPacedWindow = 2s;
  // DHCPACKs at rate a second: CPU time of p per reply over the window, in us.
  // The reply frames are counted without waking the counter for each
  // (CountReplies): the contender's CPU time is its own work.
  auto AckPaced = [&](const Process& p, const std::vector<Bytes>& list, int rate) {
    drainReplies = true;
    auto emit = [&](uint64_t k) { send(list[k % list.size()]); };
    const uint64_t next = Pace(rate, kPacedWarmUp, 0, emit);
    std::this_thread::sleep_for(20ms);  // the warm-up's last replies counted
    const uint64_t before = replies.load();
    const uint64_t ns0 = p.CpuNanoseconds();
    Pace(rate, kPacedWindow, next, emit);
    std::this_thread::sleep_for(50ms);  // the last replies
    const uint64_t ns1 = p.CpuNanoseconds();
    const uint64_t done = replies.load() - before;
    drainReplies = false;
    return done ? static_cast<double>(ns1 - ns0) / 1e3 / static_cast<double>(done) : 0.0;
  };

  const std::vector<std::string> relayArgs = {opt.relay, "-c", config};
  const std::vector<std::string> routeLoopArgs = {REFERENCE_LOOP_BINARY, "routes", "rly0"};

  // ---- Scale: the DHCPACK path and start-up with many customer links ----
  if (!opt.scale.empty()) {
    // Link k of the namespace's customer links: custs.O for k % 100 == 0,
    // else custs.O.I (O = 1000 + k / 100, I = k % 100), so that every
    // scale's links include the smaller scale's.
    auto linkName = [](int k) {
      return k % 100 == 0 ? fmt::format("custs.{}", 1000 + k / 100) : fmt::format("custs.{}.{}", 1000 + k / 100, k % 100);
    };
    int made = 0;
    struct Row {
      int links;
      std::vector<double> relay, reference, startup;
      double rssKiB = 0;
    };
    std::vector<Row> rowsAt;
    for (int links : opt.scale) {
      {
        std::ofstream out(scratch + "/links.batch");
        for (; made < links; ++made) out << "link add " << linkName(made) << " type ifb\nlink set " << linkName(made) << " up\n";
      }
      const auto t0 = Clock::now();
      Run(fmt::format("ip -n {} -batch {}/links.batch", lab.rly, scratch));
      std::printf("scale: %d customer links in the relay's namespace (made in %.1f s)\n", links,
                  std::chrono::duration<double>(Clock::now() - t0).count());
      std::fflush(stdout);
      // DHCPACKs spread over every inner link, each for another address.
      std::vector<Bytes> spread;
      std::vector<int> inner;
      for (int k = 0; k < links; ++k)
        if (k % 100 != 0) inner.push_back(k);
      const int count = std::max<int>(opt.acks, static_cast<int>(inner.size()));
      for (int i = 0; i < count; ++i) {
        const int k = inner[static_cast<size_t>(i) % inner.size()];
        spread.push_back(Ack(i, static_cast<uint16_t>(1000 + k / 100), static_cast<uint16_t>(k % 100)));
      }
      Row row{links, {}, {}, {}, 0};
      int lost = 0;
      for (int turn = 0; turn < opt.turns; ++turn) {
        for (int side : turn % 2 ? std::array{1, 0} : std::array{0, 1}) {
          std::chrono::duration<double> startup{};
          auto p = StartAckContender(side == 0 ? relayArgs : routeLoopArgs, spread[0], startup);
          if (!p) return 1;
          if (side == 0) row.startup.push_back(startup.count()), row.rssKiB = static_cast<double>(p->ResidentKiB());
          (side == 0 ? row.relay : row.reference).push_back(AckClosedLoop(spread));
        }
      }
      std::printf("  tallowgate      median %9.0f/s   turns:", Median(row.relay));
      for (double v : row.relay) std::printf(" %.0f", v);
      std::printf("\n  route loop      median %9.0f/s   turns:", Median(row.reference));
      for (double v : row.reference) std::printf(" %.0f", v);
      std::printf("\n  tallowgate start-up to the first DHCPACK answered: median %.3f s; VmRSS %.1f MiB%s\n",
                  Median(row.startup), row.rssKiB / 1024, lost ? "; some turns lost replies" : "");
      std::fflush(stdout);
      rowsAt.push_back(std::move(row));
    }
    const Row& first = rowsAt.front();
    std::printf("scale summary (closed loop, %llu DHCPACKs in flight, spread over every inner link)\n", static_cast<unsigned long long>(ClosedLoop::kInFlight));
    std::printf("  %7s %12s %12s %10s %14s %10s %10s\n", "links", "tallowgate/s", "route loop/s", "ratio",
                "kernel-bound/s", "relay/bound", "start-up s");
    for (const Row& row : rowsAt) {
      const double relay = Median(row.relay), ref = Median(row.reference);
      // What the relay would keep if only the kernel's time per route grew
      // as the reference's did.
      const double bound = 1 / (1 / Median(first.relay) + (1 / ref - 1 / Median(first.reference)));
      std::printf("  %7d %12.0f %12.0f %10.2f %14.0f %10.2f %10.3f\n", row.links, relay, ref, relay / ref, bound, relay / bound,
                  Median(row.startup));
    }
    if (rowsAt.size() > 1) {
      const Row& last = rowsAt.back();
      std::printf("  resident memory per cached link: %.0f bytes (VmRSS at %d links less at %d)\n",
                  (last.rssKiB - first.rssKiB) * 1024 / (last.links - first.links), last.links, first.links);
    }
    // Idle with the most links: CPU ticks over 10 s.
    std::chrono::duration<double> startup{};
    auto p = StartAckContender(relayArgs, Ack(0), startup);
    if (!p) return 1;
    std::this_thread::sleep_for(1s);
    const long ticks0 = p->CpuTicks();
    std::this_thread::sleep_for(10s);
    std::printf("  idle, %d links cached: %ld CPU ticks in 10 s, VmRSS %.1f MiB\n", rowsAt.back().links, p->CpuTicks() - ticks0,
                p->ResidentKiB() / 1024.0);
    return 0;
  }

  // ---- Ring memory: resident size after bursts on two interfaces ----
  if (opt.memory) {
    std::printf("memory: tallowgate on rly0 and rly1, resident size (VmRSS) after a burst of 2000 DISCOVERs on each\n");
    for (int mtu : {1500, 9000}) {
      Run(fmt::format("ip -n {0} link set gen0 mtu {2}; ip -n {0} link set gen1 mtu {2}; ip -n {1} link set rly0 mtu {2}; "
                      "ip -n {1} link set rly1 mtu {2}",
                      lab.gen, lab.rly, mtu));
      Process relay(lab.rly, {opt.relay, "-c", twoConfig}, log);
      bool up = false;
      for (auto deadline = Clock::now() + 5s; !up && Clock::now() < deadline;) {
        const uint64_t before = received.load();
        Burst(lab.gen, "gen1", discovers, 1);
        std::this_thread::sleep_for(50ms);
        up = received.load() > before;
      }
      std::this_thread::sleep_for(200ms);
      const long idle = relay.ResidentKiB();
      const uint64_t before = received.load();
      std::thread other([&] { Burst(lab.gen, "gen1", discovers, 2000); });
      Burst(lab.gen, "gen0", discovers, 2000);
      other.join();
      for (auto deadline = Clock::now() + 10s; received.load() < before + 4000 && Clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(200ms);
      std::printf("  MTU %5d: %6.1f MiB before, %6.1f MiB after (%llu of 4000 relayed)\n", mtu, idle / 1024.0,
                  relay.ResidentKiB() / 1024.0, static_cast<unsigned long long>(received.load() - before));
    }
    return 0;
  }

  // ---- Client path, flat out and at fixed rates, both families ----
  struct Contender {
    std::string name;
    std::vector<std::string> args;
    std::vector<double> rates;
    std::vector<double> cpu;  // CPU seconds used in each measured second
    std::vector<double> usPerMessage;  // at a fixed rate
  };
  // rate 0: flat out; above 0: frames a second; kClosed: closed loop.
  constexpr int kClosed = -1;
  auto turns = [&](std::vector<Contender>& contenders, const std::vector<Bytes>& frames, int rate) {
    if (rate == kClosed) {
      closed.Start(1, &frames, genFd);
    } else {
      drainServers = true;
      load.rate = rate;
      load.frames = &frames;
    }
    // A fixed rate measures longer: fewer messages, and the CPU time of each.
    const auto window = rate > 0 ? 2s : 1s;
    for (int turn = 0; turn < opt.turns; ++turn) {
      for (size_t k = 0; k < contenders.size(); ++k) {
        // Alternate the order, so neither side always follows the other.
        Contender& c = contenders[turn % 2 ? contenders.size() - 1 - k : k];
        Process p(lab.rly, c.args, log);
        const uint64_t before = received.load();
        for (auto deadline = Clock::now() + 5s; received.load() == before && Clock::now() < deadline;)
          std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms);  // warm-up: caches, a drained ring
        const uint64_t r0 = received.load();
        const auto t0 = Clock::now();
        const long cpu0 = p.CpuTicks();
        const uint64_t ns0 = p.CpuNanoseconds();
        std::this_thread::sleep_for(window);
        const uint64_t r1 = received.load();
        const uint64_t ns1 = p.CpuNanoseconds();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        c.cpu.push_back(static_cast<double>(p.CpuTicks() - cpu0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds);
        c.rates.push_back(static_cast<double>(r1 - r0) / seconds);
        c.usPerMessage.push_back(r1 > r0 ? static_cast<double>(ns1 - ns0) / 1e3 / static_cast<double>(r1 - r0) : 0);
        p.Stop();
      }
    }
    load.frames = nullptr;
    closed.Stop();
    std::this_thread::sleep_for(100ms);
    drainServers = false;
  };
  auto rows = [&](const std::vector<Contender>& contenders, bool fixed) {
    for (auto& c : contenders) {
      std::printf("  %-15s median %9.0f/s   CPU %3.0f%%", c.name.c_str(), Median(c.rates), 100 * Median(c.cpu));
      if (fixed) std::printf("   %6.2f us/message", Median(c.usPerMessage));
      std::printf("   turns:");
      for (size_t t = 0; t < c.rates.size(); ++t)
        fixed ? std::printf(" %.2f", c.usPerMessage[t]) : std::printf(" %.0f", c.rates[t]);
      std::printf("\n");
    }
  };

  struct Family {
    const char* name;
    const char* server;
    const char* port;
    const std::vector<Bytes>* frames;
  };
  for (const Family& family : {Family{"DHCPv4", kServerIP, "67", &discovers}, Family{"DHCPv6", kServerIPv6, "547", &solicits}}) {
    if (opt.acksOnly) break;
    const std::string what = std::string(family.name) + (family.frames == &discovers ? " DISCOVER" : " SOLICIT");
    std::vector<Contender> contenders = {
        {"reference loop", {REFERENCE_LOOP_BINARY, "rly0", family.server, family.port}, {}, {}, {}},
        {"tallowgate", {opt.relay, "-c", config}, {}, {}, {}},
        {"batched loop", {REFERENCE_LOOP_BINARY, "rly0", family.server, family.port, "batched"}, {}, {}, {}},
    };
    if (!opt.compare.empty()) contenders.push_back({"compared relay", {opt.compare, "-c", compareConfig}, {}, {}, {}});
    turns(contenders, *family.frames, 0);
    std::printf("client path, %s: tagged frame in, datagram to the server out (%d turns of 1 s)\n", what.c_str(), opt.turns);
    rows(contenders, false);
    const double reference = Median(contenders[0].rates), relay = Median(contenders[1].rates);
    const double batched = Median(contenders[2].rates);
    std::printf("  ratio tallowgate / reference loop: %.2f\n", reference > 0 ? relay / reference : 0);
    std::printf("  ratio tallowgate / batched loop: %.2f\n", batched > 0 ? relay / batched : 0);
    if (contenders.size() > 3)
      std::printf("  ratio compared relay / tallowgate: %.3f\n", relay > 0 ? Median(contenders[3].rates) / relay : 0);
    std::fflush(stdout);

    {
      std::vector<Contender> loop = {
          {"reference loop", {REFERENCE_LOOP_BINARY, "rly0", family.server, family.port}, {}, {}, {}},
          {"tallowgate", {opt.relay, "-c", config}, {}, {}, {}},
      };
      if (!opt.compare.empty()) loop.push_back({"compared relay", {opt.compare, "-c", compareConfig}, {}, {}, {}});
      turns(loop, *family.frames, kClosed);
      std::printf("client path, %s, closed loop (%llu in flight, %d turns of 1 s)\n", what.c_str(),
                  static_cast<unsigned long long>(ClosedLoop::kInFlight), opt.turns);
      rows(loop, false);
      const double ref = Median(loop[0].rates), rel = Median(loop[1].rates);
      std::printf("  ratio tallowgate / reference loop: %.2f\n", ref > 0 ? rel / ref : 0);
      if (loop.size() > 2)
        std::printf("  ratio compared relay / tallowgate: %.3f\n", rel > 0 ? Median(loop[2].rates) / rel : 0);
      std::fflush(stdout);
    }
    for (int rate : opt.rates) {
      std::vector<Contender> paced = {
          {"reference loop", {REFERENCE_LOOP_BINARY, "rly0", family.server, family.port}, {}, {}, {}},
          {"tallowgate", {opt.relay, "-c", config}, {}, {}, {}},
      };
      if (!opt.compare.empty()) paced.push_back({"compared relay", {opt.compare, "-c", compareConfig}, {}, {}, {}});
      turns(paced, *family.frames, rate);
      std::printf("client path, %s at %d/s: CPU time per message, all threads (%d turns of 2 s)\n", what.c_str(), rate,
                  opt.turns);
      rows(paced, true);
      const double ref = Median(paced[0].usPerMessage), rel = Median(paced[1].usPerMessage);
      std::printf("  CPU per message, tallowgate / reference loop: %.2f\n", ref > 0 ? rel / ref : 0);
      if (paced.size() > 2)
        std::printf("  CPU per message, compared relay / tallowgate: %.3f\n",
                    rel > 0 ? Median(paced[2].usPerMessage) / rel : 0);
      std::fflush(stdout);
    }
  }

  // ---- DHCPACK path ----
  if (opt.clientOnly) {
    std::printf("contenders' output: %s\n", log.c_str());
    return 0;
  }
  std::this_thread::sleep_for(200ms);  // let the last frames of the load pass
  std::vector<Bytes> acks;
  for (int i = 0; i < opt.acks; ++i) acks.push_back(Ack(i));
  // ip -batch's time is the whole batch's less an empty batch's (starting
  // ip in the namespace), two separate processes: their difference must
  // stand well above the spread of a process start (a few ms), or noise in
  // the start alone can leave the difference near zero or below it, and a
  // rate of millions. The batch repeats the routes (each replace the same as
  // the first time) until it takes kIpBatchRoutes lines at least.
  constexpr int kIpBatchRoutes = 20000;
  const int ipRounds = std::max(1, (kIpBatchRoutes + opt.acks - 1) / opt.acks);
  const int ipRoutes = ipRounds * opt.acks;
  const std::string batch = scratch + "/routes.batch", empty = scratch + "/empty.batch";
  auto RouteLine = [](const std::string& address) {
    return fmt::format("route replace {}/32 dev custs.100.200 proto boot src {}\n", address, kGiaddr);
  };
  std::vector<std::string> routeLines;
  for (int i = 0; i < opt.acks; ++i) routeLines.push_back(RouteLine(ClientAddress(i).String()));
  {
    std::ofstream out(batch);
    for (int round = 0; round < ipRounds; ++round)
      for (const std::string& line : routeLines) out << line;
    std::ofstream{empty};
  }
  // Whether the route to address is in the relay's namespace, within 2 s.
  auto RouteShown = [&](const std::string& address) {
    for (auto deadline = Clock::now() + 2s; Clock::now() < deadline; std::this_thread::sleep_for(5ms))
      if (Run(fmt::format("ip -n {} route show {}/32 dev custs.100.200 | grep -q .", lab.rly, address)) == 0) return true;
    return false;
  };
  // ip -batch at a fixed rate: `ip -batch -` in the relay's namespace,
  // pinned and scheduled as the other contenders, its standard input a pipe
  // the harness writes the DHCPACKs' route replaces into, one line at a
  // time at the rate. Its CPU time per route over the window, in us, from
  // schedstat as for the relay; nothing when a check failed (why, in
  // *failure).
  auto IpPaced = [&](int rate, std::string* failure) -> std::optional<double> {
    constexpr const char* kProbes[] = {"10.250.0.1", "10.250.0.2"};
    for (const char* probe : kProbes) Run(fmt::format("ip -n {} route del {}/32 2>/dev/null", lab.rly, probe));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return *failure = "no pipe", std::nullopt;
    const std::string errPath = scratch + "/ip-paced.err";
    Process ip(lab.rly, {"ip", "-batch", "-"}, log, fds[0], errPath);
    close(fds[0]);
    bool written = true;
    auto writeLine = [&](const std::string& line) {
      written = written && write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };
    // stdio on a pipe hands ip what is there: a route written alone, the
    // pipe left open, reaches the kernel at once (and again after the
    // window: ip kept up with every line before it).
    writeLine(RouteLine(kProbes[0]));
    bool prompt = RouteShown(kProbes[0]);
    auto emit = [&](uint64_t k) { writeLine(routeLines[k % routeLines.size()]); };
    const uint64_t first = Pace(rate, kPacedWarmUp, 0, emit);
    const uint64_t ns0 = ip.CpuNanoseconds();
    const uint64_t next = Pace(rate, kPacedWindow, first, emit);
    std::this_thread::sleep_for(50ms);  // the last lines
    const uint64_t ns1 = ip.CpuNanoseconds();
    writeLine(RouteLine(kProbes[1]));
    prompt = prompt && RouteShown(kProbes[1]);
    close(fds[1]);
    const int status = ip.Exit();
    std::ifstream in(errPath);
    const std::string errors{std::istreambuf_iterator<char>(in), {}};
    if (!written || status != 0 || !errors.empty())
      return *failure = fmt::format("exit status {}, {}: {}", status, written ? "every line written" : "a write failed", errors),
             std::nullopt;
    if (!prompt) return *failure = "a line written alone did not reach the kernel", std::nullopt;
    return static_cast<double>(ns1 - ns0) / 1e3 / static_cast<double>(next - first);
  };

  struct AckSide {
    std::string name;
    std::vector<std::string> args;
    std::vector<double> burst, loop;
    std::vector<std::vector<double>> us;  // per rate of --rates
  };
  std::vector<AckSide> sides = {{"tallowgate", relayArgs, {}, {}, {}}, {"route loop", routeLoopArgs, {}, {}, {}}};
  if (!opt.compare.empty()) sides.push_back({"compared relay", {opt.compare, "-c", compareConfig}, {}, {}, {}});
  for (AckSide& side : sides) side.us.resize(opt.rates.size());
  std::vector<double> ipRates, ipUs;
  std::vector<std::vector<double>> ipPacedUs(opt.rates.size());  // per rate of --rates
  std::vector<std::string> ipPacedFailures;
  int incomplete = 0, ipDropped = 0;
  prctl(PR_SET_TIMERSLACK, 1000UL);
  for (int turn = 0; turn < opt.turns; ++turn) {
    auto ackTurn = [&](AckSide& side) {
      std::chrono::duration<double> startup;
      auto p = StartAckContender(side.args, acks[0], startup);
      if (!p) return;
      side.burst.push_back(AckBurst(acks, &incomplete));
      side.loop.push_back(AckClosedLoop(acks));
      for (size_t r = 0; r < opt.rates.size(); ++r) side.us[r].push_back(AckPaced(*p, acks, opt.rates[r]));
    };
    auto ipTurn = [&] {
      // Less the cost of starting ip in the namespace, measured on either
      // side of the batch; the smaller of the two, as the start's noise only
      // adds. A turn whose batch did not outlast the empty one measures
      // nothing and is left out (counted).
      double start = Process(lab.rly, {"ip", "-batch", empty}, log).Wait().count();
      double whole = Process(lab.rly, {"ip", "-batch", batch}, log).Wait().count();
      start = std::min(start, Process(lab.rly, {"ip", "-batch", empty}, log).Wait().count());
      if (whole > start)
        ipRates.push_back(static_cast<double>(ipRoutes) / (whole - start));
      else
        ++ipDropped;
      double startCpu = Process(lab.rly, {"ip", "-batch", empty}, log).WaitCpu();
      double wholeCpu = Process(lab.rly, {"ip", "-batch", batch}, log).WaitCpu();
      startCpu = std::min(startCpu, Process(lab.rly, {"ip", "-batch", empty}, log).WaitCpu());
      if (wholeCpu > startCpu)
        ipUs.push_back((wholeCpu - startCpu) * 1e6 / static_cast<double>(ipRoutes));
      else
        ++ipDropped;
      for (size_t r = 0; r < opt.rates.size(); ++r) {
        std::string failure;
        if (auto us = IpPaced(opt.rates[r], &failure))
          ipPacedUs[r].push_back(*us);
        else
          ipPacedFailures.push_back(fmt::format("at {}/s: {}", opt.rates[r], failure));
      }
    };
    // Every contender binds the same ports: each starts afresh in its own
    // turn, in the opposite order every other turn.
    if (turn % 2) {
      ipTurn();
      for (auto side = sides.rbegin(); side != sides.rend(); ++side) ackTurn(*side);
    } else {
      for (AckSide& side : sides) ackTurn(side);
      ipTurn();
    }
  }

  const double ip = Median(ipRates);
  std::printf("DHCPACK path: %d DHCPACKs back to back, each a route replace and a reply frame (%d turns)\n", opt.acks,
              opt.turns);
  std::printf("  %-15s median %9.0f/s   turns:", "ip -batch", ip);
  for (double v : ipRates) std::printf(" %.0f", v);
  std::printf("\n");
  for (const AckSide& side : sides) {
    std::printf("  %-15s median %9.0f/s   turns:", side.name.c_str(), Median(side.burst));
    for (double v : side.burst) std::printf(" %.0f", v);
    std::printf("\n");
  }
  if (incomplete) std::printf("  (%d turns lost replies)\n", incomplete);
  std::printf("  (ip -batch: %d routes a batch", ipRoutes);
  if (ipDropped) std::printf("; %d measurements left out, the batch no longer than the empty one", ipDropped);
  std::printf(")\n");
  std::printf("  ratio tallowgate / ip -batch: %.2f\n", ip > 0 ? Median(sides[0].burst) / ip : 0);
  std::printf("  ratio tallowgate / route loop: %.2f\n",
              Median(sides[1].burst) > 0 ? Median(sides[0].burst) / Median(sides[1].burst) : 0);
  if (sides.size() > 2)
    std::printf("  ratio compared relay / tallowgate: %.3f\n",
                Median(sides[0].burst) > 0 ? Median(sides[2].burst) / Median(sides[0].burst) : 0);
  std::printf("DHCPACK path, closed loop (%llu in flight, %d turns of 1 s)\n",
              static_cast<unsigned long long>(ClosedLoop::kInFlight), opt.turns);
  for (const AckSide& side : sides) {
    std::printf("  %-15s median %9.0f/s   turns:", side.name.c_str(), Median(side.loop));
    for (double v : side.loop) std::printf(" %.0f", v);
    std::printf("\n");
  }
  std::printf("  ratio tallowgate / ip -batch: %.2f\n", ip > 0 ? Median(sides[0].loop) / ip : 0);
  std::printf("  ratio tallowgate / route loop: %.2f\n",
              Median(sides[1].loop) > 0 ? Median(sides[0].loop) / Median(sides[1].loop) : 0);
  if (sides.size() > 2)
    std::printf("  ratio compared relay / tallowgate: %.3f\n",
                Median(sides[0].loop) > 0 ? Median(sides[2].loop) / Median(sides[0].loop) : 0);
  for (size_t r = 0; r < opt.rates.size(); ++r) {
    std::printf("DHCPACK path at %d/s: CPU time per DHCPACK, all threads (%d turns of 2 s; ip -batch: per route, a line written at the rate)\n",
                opt.rates[r], opt.turns);
    std::printf("  %-15s median %6.2f us   turns:", "ip -batch", Median(ipPacedUs[r]));
    for (double v : ipPacedUs[r]) std::printf(" %.2f", v);
    std::printf("\n  %-15s median %6.2f us   turns:", "ip -batch flat out", Median(ipUs));
    for (double v : ipUs) std::printf(" %.2f", v);
    std::printf("   (whole batches)\n");
    for (const AckSide& side : sides) {
      std::printf("  %-15s median %6.2f us   turns:", side.name.c_str(), Median(side.us[r]));
      for (double v : side.us[r]) std::printf(" %.2f", v);
      std::printf("\n");
    }
    const double ipPaced = Median(ipPacedUs[r]);
    std::printf("  CPU per message, tallowgate / ip -batch: %.2f\n", ipPaced > 0 ? Median(sides[0].us[r]) / ipPaced : 0);
    std::printf("  CPU per message, tallowgate / ip -batch flat out: %.2f\n",
                Median(ipUs) > 0 ? Median(sides[0].us[r]) / Median(ipUs) : 0);
    std::printf("  CPU per message, tallowgate / route loop: %.2f\n",
                Median(sides[1].us[r]) > 0 ? Median(sides[0].us[r]) / Median(sides[1].us[r]) : 0);
    if (sides.size() > 2)
      std::printf("  CPU per message, compared relay / tallowgate: %.3f\n",
                  Median(sides[0].us[r]) > 0 ? Median(sides[2].us[r]) / Median(sides[0].us[r]) : 0);
  }
  for (const std::string& failure : ipPacedFailures) std::printf("  ip -batch at a fixed rate left out, %s\n", failure.c_str());
  std::printf("contenders' output: %s\n", log.c_str());
  return 0;
}
