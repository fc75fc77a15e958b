// The cost of holding routes: the relay started on a state file of N routes
// (the restore before "Listening for packets...") against `ip -batch`
// replacing the same N routes, and the relay's resident size with them
// against the same relay started on an empty state file. Side by side in
// one run, for N = 10,000 and 100,000: the three contenders take turns (the
// order rotates every round) and the medians are printed.
//
// Lab (one network namespace, made and removed by this program): rly0, the
// downstream interface (a veth), stand-in customer links custs.100 and
// custs.100.200 (ifb links: the kernel may lack 802.1Q; a link without a
// parent passes the relay's check that a customer link sits on the
// record's interface, where a veth, whose parent is its peer, or a macvlan
// on a macvlan, whose parent is rly0, would not), giaddr 10.100.0.1 on lo,
// up1 10.98.0.2/24 towards the (absent) server.
//
// A relay turn: the routes of protocol 200 flushed (a reboot as the kernel
// sees it), the state file written afresh, the relay started (pinned to
// CPU 1, in a scheduling group of its own at nice -20; the harness runs on
// CPU 0); the time from its start to its "Listening for packets..." line,
// then VmRSS read, then the relay killed. A turn counts only when "Restored
// routes" reports every record restored and none failed. An `ip -batch`
// turn: the routes flushed, the batch timed as a whole less an empty batch
// (starting ip is not counted against it). The restore's own time is the
// start-up with the restore less the start-up on an empty state file; the
// resident size per held route is the difference of the two resident sizes
// of one round over N.
//
//   route_hold [--turns N] [--relay BINARY] [--sizes N,N,...]
//
// Needs root and ip.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "relay/route_state.h"

#include "harness.h"

namespace {

using namespace tallowgate::bench;

using Clock = std::chrono::steady_clock;
using tallowgate::IPAddr;

constexpr const char* kGiaddr = "10.100.0.1";
// A session of its own at nice -20, pinned (see bench/harness.h: with
// autogroup scheduling a contender's share of a CPU depends on its session).
void PinnedSession(int cpu) {
  Pin(cpu);
  OwnSchedulingGroup();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Host route i: 10.0.0.0/8 and up, skipping nothing the kernel refuses.
IPAddr Address(int i) {
  const uint32_t a = (10u << 24) + 0x010000u + static_cast<uint32_t>(i);
  return IPAddr::V4(uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a));
}

// A child in namespace ns running args, its standard output and error on
// a pipe (out) or to log; pid.
pid_t Spawn(const std::string& ns, const std::vector<std::string>& args, int out, const std::string& log) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  PinnedSession(kContenderCpu);
  int fd = out >= 0 ? out : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  dup2(fd, 1), dup2(fd, 2);
  std::vector<std::string> all = {"ip", "netns", "exec", ns};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  execvp("ip", argv.data());
  _exit(127);
}

double TimeProcess(const std::string& ns, const std::vector<std::string>& args, const std::string& log) {
  const auto t0 = Clock::now();
  pid_t pid = Spawn(ns, args, -1, log);
  int status;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

long RssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

struct Start {
  double seconds = -1;
  long rssKiB = -1;
  bool restored = false;  // "Restored routes" counts every record restored, none failed
};

// Starts the relay (through ip netns exec, which execs it: the PID stays
// the relay's), waits for "Listening for packets...", reads its resident
// size, kills it. seconds < 0 when it did not listen within a minute;
// restored false unless it restored want routes and failed none.
Start RelayTurn(const std::string& ns, const std::string& relay, const std::string& config, const std::string& log,
                int want) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const auto t0 = Clock::now();
  pid_t pid = Spawn(ns, {relay, "-c", config}, fds[1], log);
  close(fds[1]);
  Start s;
  std::string seen;
  char buf[4096];
  std::ofstream keep(log, std::ios::app);
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find("Listening for packets") != std::string::npos) {
      const std::string counts =
          fmt::format(R"("restored":{},"expired":0,"swept":0,"failed":0,"message":"Restored routes")", want);
      s.restored = seen.find(counts) != std::string::npos;
      s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      s.rssKiB = RssKiB(pid);
      break;
    }
    if (Clock::now() - t0 > std::chrono::minutes(1)) break;
  }
  keep << seen;
  kill(pid, SIGKILL);  // no write on the way out: the next turn starts from the same file
  int status;
  waitpid(pid, &status, 0);
  close(fds[0]);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int turns = 5;
  std::string relay = TALLOWGATE_BINARY;
  std::vector<int> sizes = {10000, 100000};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--turns" && i + 1 < argc) turns = std::max(1, std::atoi(argv[++i]));
    else if (a == "--relay" && i + 1 < argc) relay = argv[++i];
    else if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) sizes.push_back(std::atoi(n.c_str()));
    } else {
      std::fprintf(stderr, "usage: route_hold [--turns N] [--relay BINARY] [--sizes N,N,...]\n");
      return 2;
    }
  }
  if (geteuid() != 0) return std::fprintf(stderr, "route_hold: needs root\n"), 1;
  PinnedSession(kHarnessCpu);

  const std::string ns = fmt::format("tgroutehold{}", getpid());
  char tmpl[] = "/tmp/route_hold.XXXXXX";
  const std::string scratch = mkdtemp(tmpl);
  const std::string log = scratch + "/contenders.log";
  if (Run(fmt::format("set -e; exec >/dev/null; N={0}; ip netns add $N; ip -n $N link set lo up; "
                      "ip -n $N addr add {1}/32 dev lo; "
                      "ip -n $N link add rly0 type veth peer name gen0; "
                      "ip netns exec $N sysctl -qw net.ipv6.conf.rly0.disable_ipv6=1; "
                      "ip -n $N link set rly0 up; ip -n $N link set gen0 up; "
                      "ip -n $N link add up1 type veth peer name up0; ip -n $N addr add 10.98.0.2/24 dev up1; "
                      "ip -n $N link set up1 up; ip -n $N link set up0 up; "
                      "for l in custs.100 custs.100.200; do ip -n $N link add $l type ifb; ip -n $N link set $l up; done",
                      ns, kGiaddr)) != 0) {
    Run(fmt::format("ip netns del {} 2>/dev/null", ns));
    return std::fprintf(stderr, "route_hold: cannot make the namespace\n"), 1;
  }
  const std::string state = scratch + "/routes", config = scratch + "/relay.yaml";
  std::ofstream(config) << fmt::format(
      "server_ip: 10.98.0.1\nmac: 02:00:5e:00:00:01\ngiaddr_map:\n  {}: [custs.100]\n"
      "downstream_interfaces: [rly0]\nsite_id: bench\ndebug: {{level: info, format: json, timestamps: false}}\n"
      "routes: {{protocol: 200, expire: true, grace: 60, state_file: {}}}\n",
      kGiaddr, state);
  const std::string empty = scratch + "/empty.batch";
  std::ofstream{empty};
  const std::string header = std::string(tallowgate::relay::kRouteStateHeader) + "\n";
  const auto flush = [&] { Run(fmt::format("ip -n {} route flush proto 200", ns)); };

  std::printf("route_hold: %d turns per size, relay %s\n", turns, relay.c_str());
  int failed = 0;
  for (int n : sizes) {
    // The state file as the relay writes it: one put per route, a day left.
    std::string records = header;
    const int64_t deadline = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count() + 86400;
    for (int i = 0; i < n; ++i) {
      tallowgate::relay::RouteRecord r;
      r.Prefix = Address(i);
      r.PrefixLen = 32;
      r.PreferredSource = *IPAddr::Parse(kGiaddr);
      r.Interface = "rly0";
      r.Tag = {100, 200};
      r.MTU = {1500, 1500};
      r.Deadline = deadline;
      records += tallowgate::relay::FormatRoutePut(r);
    }
    const std::string batch = scratch + "/routes.batch";
    {
      std::ofstream out(batch);
      for (int i = 0; i < n; ++i)
        out << "route replace " << Address(i).String() << "/32 dev custs.100.200 proto 200 src " << kGiaddr << "\n";
    }

    std::vector<double> restoreS, emptyS, ipS, perRouteB;
    std::vector<long> restoreRss, emptyRss;
    for (int turn = 0; turn < turns; ++turn) {
      Start full, none;
      for (int k = 0; k < 3; ++k) {
        flush();
        switch ((turn + k) % 3) {
          case 0:
            std::ofstream(state, std::ios::trunc) << records;
            full = RelayTurn(ns, relay, config, log, n);
            if (full.seconds >= 0 && full.restored) restoreS.push_back(full.seconds), restoreRss.push_back(full.rssKiB);
            else ++failed;
            break;
          case 1:
            std::ofstream(state, std::ios::trunc) << header;
            none = RelayTurn(ns, relay, config, log, 0);
            if (none.seconds >= 0 && none.restored) emptyS.push_back(none.seconds), emptyRss.push_back(none.rssKiB);
            else ++failed;
            break;
          case 2: {
            const double start = TimeProcess(ns, {"ip", "-batch", empty}, log);
            const double whole = TimeProcess(ns, {"ip", "-batch", batch}, log);
            ipS.push_back(std::max(whole - start, 1e-6));
            break;
          }
        }
      }
      if (full.restored && none.restored && full.rssKiB > 0 && none.rssKiB > 0)
        perRouteB.push_back(static_cast<double>(full.rssKiB - none.rssKiB) * 1024 / n);
    }
    flush();
    const auto medianRss = [](const std::vector<long>& v) {
      return Median(std::vector<double>(v.begin(), v.end())) / 1024;
    };
    std::printf("%d routes:\n", n);
    std::printf("  start-up with the restore   median %7.3f s   resident %6.1f MiB\n", Median(restoreS),
                medianRss(restoreRss));
    std::printf("  start-up, empty state file  median %7.3f s   resident %6.1f MiB\n", Median(emptyS),
                medianRss(emptyRss));
    std::printf("  ip -batch of the same routes median %6.3f s\n", Median(ipS));
    std::printf("  restore (start-up less empty) / ip -batch: %.2f\n",
                Median(ipS) > 0 ? (Median(restoreS) - Median(emptyS)) / Median(ipS) : 0);
    std::printf("  resident per held route (with less empty, same turn): median %.0f bytes\n", Median(perRouteB));
  }
  if (failed)
    std::printf("%d relay turns did not restore every route before \"Listening for packets...\" (log: %s)\n", failed,
                log.c_str());
  Run(fmt::format("ip netns del {} 2>/dev/null", ns));
  if (!failed && !std::getenv("ROUTE_HOLD_KEEP")) Run(fmt::format("rm -rf {}", scratch));
  return failed ? 1 : 0;
}
