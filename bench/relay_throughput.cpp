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
//         custs.100.200 (veth: the kernel may lack 802.1Q)
//           up1 10.98.0.2 <-> up0 10.98.0.1
//   srv:  the server: counts datagrams, sends the DHCPACK bursts
//
// This program's own threads (generator, server, counter) are pinned to
// CPU 0. The harness and each contender run in scheduling groups of their
// own (see OwnSchedulingGroup). Contenders take alternating turns; each turn starts its contender
// afresh and measures one second after a short warm-up. The medians and their
// ratio are printed. Absolute rates on a shared machine swing from minute to
// minute; the ratio of neighbouring turns does not.
//
//   relay_throughput [--turns N] [--acks N] [--relay BINARY]
//                    [--compare BINARY] [--compare-yaml TEXT]
//
// --compare runs a second relay binary (with TEXT appended to its
// configuration) in the client-path and DHCPACK turns as well and prints
// its ratios to the first: the cost of a feature, measured the same way
// (the same binary with --compare-yaml "routes: {...}" gives the cost of
// the routes section). Needs root, ip,
// taskset.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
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
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
namespace dhcpv4 = tallowgate::dhcpv4;
using tallowgate::HardwareAddr;
using tallowgate::IPAddr;

constexpr const char* kServerIP = "10.98.0.1";
constexpr const char* kRelayUpIP = "10.98.0.2";
constexpr const char* kGiaddr = "10.100.0.1";
constexpr int kHarnessCpu = 0;
constexpr int kContenderCpu = 1;

int Run(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// With autogroup scheduling (the default) CFS shares a CPU first among
// sessions, then among the threads of each; a session's share on one CPU
// shrinks with its load on the other CPUs. A contender in the harness's
// session would get more of CPU 1 the more threads it has. Each contender,
// and the harness, therefore runs in a session of its own, raised to nice
// -20 so that other work on a shared machine takes little from it.
void OwnSchedulingGroup() {
  setsid();
  int fd = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = write(fd, "-20", 3);
    close(fd);
  }
  setpriority(PRIO_PROCESS, 0, -20);
}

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
             "ip -n $R link add custs.100 type veth peer name cpeer100; "
             "ip -n $R link add custs.100.200 type veth peer name cpeer100200; "
             "for l in custs.100 cpeer100 custs.100.200 cpeer100200; do ip -n $R link set $l up; done",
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
  Process(const std::string& ns, std::vector<std::string> args, const std::string& logPath) {
    std::vector<std::string> full = {"ip", "netns", "exec", ns, "taskset", "-c", std::to_string(kContenderCpu)};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      OwnSchedulingGroup();
      int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) dup2(log, 1), dup2(log, 2);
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
  // Waits for the process to end by itself; its wall time.
  std::chrono::duration<double> Wait() {
    auto start = Clock::now();
    int status;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return Clock::now() - start;
  }

 private:
  pid_t pid_ = -1;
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

IPAddr ClientAddress(int i) {
  return IPAddr::V4(10, static_cast<uint8_t>(200 + (i >> 16)), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
}

// The server's DHCPACK for client i, with the option 82 the relay put into
// the request, as the server echoes it back (RFC 3046 section 2.2).
Bytes Ack(int i) {
  dhcpv4::Message m;
  m.Op = 2, m.HType = 1, m.Xid = static_cast<uint32_t>(i);
  m.CHAddr = ClientMAC(i);
  m.YIAddr = ClientAddress(i);
  m.Options[dhcpv4::OptionMessageType] = {dhcpv4::MessageTypeAck};
  m.Options[54] = {10, 98, 0, 1};
  m.Options[dhcpv4::OptionLeaseTime] = {0, 0, 0x0e, 0x10};
  return *dhcpv4::AddRelayInfo(m, *IPAddr::Parse(kGiaddr), {100, 200}, "bench", "rly0");
}

// The load generator: distinct DISCOVERs, 64 per system call, while on.
void Generate(std::stop_token stop, const std::string& ns, const std::atomic<bool>& on) {
  if (!Lab::Enter(ns)) return;
  int fd = socket(AF_PACKET, SOCK_RAW, 0);
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_ifindex = static_cast<int>(if_nametoindex("gen0"));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  std::vector<Bytes> frames;
  for (int i = 0; i < 1024; ++i) frames.push_back(DiscoverFrame(i));
  constexpr size_t kBatch = 64;
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  size_t next = 0;
  while (!stop.stop_requested()) {
    if (!on.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    for (size_t k = 0; k < kBatch; ++k, next = (next + 1) % frames.size()) {
      iov[k] = {frames[next].data(), frames[next].size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    sendmmsg(fd, msgs.data(), kBatch, 0);
  }
  close(fd);
}

// The server: counts every datagram that reaches it.
void Serve(std::stop_token stop, int fd, std::atomic<uint64_t>& received) {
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
    int n = recvmmsg(fd, msgs.data(), kBatch, 0, nullptr);
    if (n > 0) received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
}

// Counts the DHCPv4 reply frames (UDP to port 68) that reach the clients'
// side.
void CountReplies(std::stop_token stop, int fd, std::atomic<uint64_t>& replies) {
  uint8_t f[2048];
  while (!stop.stop_requested()) {
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, f, sizeof f, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
    size_t at = 12;
    while (at + 4 <= size_t(n) && ((f[at] << 8 | f[at + 1]) == 0x8100 || (f[at] << 8 | f[at + 1]) == 0x88a8)) at += 4;
    if (at + 2 + 20 + 8 > size_t(n) || f[at] != 0x08 || f[at + 1] != 0x00) continue;
    at += 2 + (f[at + 2] & 0x0f) * 4u;
    if ((f[at + 2] << 8 | f[at + 3]) == 68) replies.fetch_add(1, std::memory_order_relaxed);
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
  std::string relay = TALLOWGATE_BINARY;
  std::string compare;
  std::string compareYaml;
};

std::string RelayConfig(const std::string& extra) {
  return fmt::format(
      "server_ip: {}\nserver_ipv6: 2001:db8:ff::1\nmac: 02:7a:00:00:00:01\n"
      "giaddr_map:\n  {}: [custs.100]\ndownstream_interfaces: [rly0]\nsite_id: bench\n{}\n",
      kServerIP, kGiaddr, extra);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--turns") opt.turns = std::max(1, std::atoi(value.c_str()));
    else if (key == "--acks") opt.acks = std::clamp(std::atoi(value.c_str()), 1, 60000);
    else if (key == "--relay") opt.relay = value;
    else if (key == "--compare") opt.compare = value;
    else if (key == "--compare-yaml") opt.compareYaml = value;
    else return std::fprintf(stderr, "unknown option %s\n", key.c_str()), 2;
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
  std::ofstream(config) << RelayConfig("");
  std::ofstream(compareConfig) << RelayConfig(opt.compareYaml);
  const std::string log = scratch + "/contenders.log";

  int serverFd = SocketIn(lab.srv, [] {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(67);
    inet_pton(AF_INET, kServerIP, &a.sin_addr);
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
  if (serverFd < 0 || tapFd < 0) return std::fprintf(stderr, "relay_throughput: cannot open the lab's sockets\n"), 1;

  std::atomic<bool> generating{false};
  std::atomic<uint64_t> received{0}, replies{0};
  std::jthread generator([&](std::stop_token s) { Generate(s, lab.gen, generating); });
  std::jthread server([&](std::stop_token s) { Serve(s, serverFd, received); });
  std::jthread counter([&](std::stop_token s) { CountReplies(s, tapFd, replies); });

  // ---- Client path ----
  struct Contender {
    std::string name;
    std::vector<std::string> args;
    std::vector<double> rates;
    std::vector<double> cpu;  // CPU seconds used in each measured second
  };
  std::vector<Contender> contenders = {
      {"reference loop", {REFERENCE_LOOP_BINARY, "rly0", kServerIP, "67"}, {}, {}},
      {"tallowgate", {opt.relay, "-c", config}, {}, {}},
      {"batched loop", {REFERENCE_LOOP_BINARY, "rly0", kServerIP, "67", "batched"}, {}, {}},
  };
  if (!opt.compare.empty()) contenders.push_back({"compared relay", {opt.compare, "-c", compareConfig}, {}, {}});

  generating = true;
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
      std::this_thread::sleep_for(1s);
      const uint64_t r1 = received.load();
      c.cpu.push_back(static_cast<double>(p.CpuTicks() - cpu0) / static_cast<double>(sysconf(_SC_CLK_TCK)));
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      c.rates.push_back(static_cast<double>(r1 - r0) / seconds);
      p.Stop();
    }
  }
  generating = false;

  std::printf("client path: tagged DISCOVER frame in, datagram to the server out (%d turns of 1 s)\n", opt.turns);
  for (auto& c : contenders) {
    std::printf("  %-15s median %9.0f/s   CPU %3.0f%%   turns:", c.name.c_str(), Median(c.rates), 100 * Median(c.cpu));
    for (double r : c.rates) std::printf(" %.0f", r);
    std::printf("\n");
  }
  const double reference = Median(contenders[0].rates), relay = Median(contenders[1].rates);
  const double batched = Median(contenders[2].rates);
  std::printf("  ratio tallowgate / reference loop: %.2f\n", reference > 0 ? relay / reference : 0);
  std::printf("  ratio tallowgate / batched loop: %.2f\n", batched > 0 ? relay / batched : 0);
  if (contenders.size() > 3)
    std::printf("  ratio compared relay / tallowgate: %.3f\n", relay > 0 ? Median(contenders[3].rates) / relay : 0);

  // ---- DHCPACK path ----
  std::this_thread::sleep_for(200ms);  // let the last frames of the load pass
  std::vector<Bytes> acks;
  for (int i = 0; i < opt.acks; ++i) acks.push_back(Ack(i));
  sockaddr_in relayAddr{};
  relayAddr.sin_family = AF_INET;
  relayAddr.sin_port = htons(67);
  inet_pton(AF_INET, kRelayUpIP, &relayAddr.sin_addr);
  auto send = [&](const Bytes& b) {
    sendto(serverFd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&relayAddr), sizeof relayAddr);
  };
  const std::string batch = scratch + "/routes.batch", empty = scratch + "/empty.batch";
  {
    std::ofstream out(batch);
    for (int i = 0; i < opt.acks; ++i)
      out << "route replace " << ClientAddress(i).String() << "/32 dev custs.100.200 proto boot src " << kGiaddr
          << "\n";
    std::ofstream{empty};
  }

  // A relay whose probe ACK comes back as a frame; nullptr when none does.
  auto startRelay = [&](const std::vector<std::string>& args) -> std::unique_ptr<Process> {
    auto relayProcess = std::make_unique<Process>(lab.rly, args, log);
    bool ready = false;
    for (auto deadline = Clock::now() + 5s; !ready && Clock::now() < deadline;) {
      const uint64_t before = replies.load();
      send(acks[0]);
      for (auto wait = Clock::now() + 100ms; !ready && Clock::now() < wait;) {
        ready = replies.load() > before;
        std::this_thread::sleep_for(2ms);
      }
    }
    if (!ready) return nullptr;
    std::this_thread::sleep_for(200ms);
    return relayProcess;
  };

  std::vector<double> relayRates, compareRates, ipRates;
  int incomplete = 0;
  auto relayTurn = [&](std::vector<double>& rates) {
    const uint64_t before = replies.load();
    const uint64_t want = before + acks.size();
    const auto t0 = Clock::now();
    for (const Bytes& a : acks) send(a);
    auto deadline = t0 + 30s;
    while (replies.load() < want && Clock::now() < deadline) std::this_thread::sleep_for(100us);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (replies.load() < want) ++incomplete;
    rates.push_back(static_cast<double>(replies.load() - before) / seconds);
    std::this_thread::sleep_for(50ms);
  };
  auto ipTurn = [&] {
    // Less the cost of starting ip in the namespace, measured alongside.
    double start = Process(lab.rly, {"ip", "-batch", empty}, log).Wait().count();
    double whole = Process(lab.rly, {"ip", "-batch", batch}, log).Wait().count();
    ipRates.push_back(static_cast<double>(acks.size()) / std::max(whole - start, 1e-6));
  };
  if (opt.compare.empty()) {
    auto relayProcess = startRelay({opt.relay, "-c", config});
    if (!relayProcess)
      return std::fprintf(stderr, "relay_throughput: the relay answers no DHCPACK (log: %s)\n", log.c_str()), 1;
    for (int turn = 0; turn < opt.turns; ++turn) {
      if (turn % 2) ipTurn(), relayTurn(relayRates);
      else relayTurn(relayRates), ipTurn();
    }
  } else {
    // Both relays bind the same ports: each turn starts one, then the other
    // (alternating which goes first), beside ip -batch.
    for (int turn = 0; turn < opt.turns; ++turn) {
      for (int k = 0; k < 2; ++k) {
        const bool compared = (turn % 2) != (k == 1);
        auto relayProcess =
            startRelay(compared ? std::vector<std::string>{opt.compare, "-c", compareConfig}
                                : std::vector<std::string>{opt.relay, "-c", config});
        if (!relayProcess)
          return std::fprintf(stderr, "relay_throughput: a relay answers no DHCPACK (log: %s)\n", log.c_str()), 1;
        relayTurn(compared ? compareRates : relayRates);
      }
      ipTurn();
    }
  }

  std::printf("DHCPACK path: %d DHCPACKs back to back, each a route replace and a reply frame (%d turns)\n", opt.acks,
              opt.turns);
  std::printf("  %-15s median %9.0f/s\n", "ip -batch", Median(ipRates));
  std::printf("  %-15s median %9.0f/s%s\n", "tallowgate", Median(relayRates),
              incomplete ? fmt::format("   ({} turns lost replies)", incomplete).c_str() : "");
  std::printf("  ratio tallowgate / ip -batch: %.2f\n", Median(ipRates) > 0 ? Median(relayRates) / Median(ipRates) : 0);
  if (!compareRates.empty()) {
    std::printf("  %-15s median %9.0f/s\n", "compared relay", Median(compareRates));
    std::printf("  ratio compared relay / tallowgate: %.3f\n",
                Median(relayRates) > 0 ? Median(compareRates) / Median(relayRates) : 0);
  }
  std::printf("contenders' output: %s\n", log.c_str());
  return 0;
}
