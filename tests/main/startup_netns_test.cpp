// Start-up and shutdown of the real program inside a private namespace:
// what is opened, what a failure releases, and how signals end a run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/netns.h"

namespace tallowgate {
namespace {

using ::testing::HasSubstr;
using testing::Netns;
using testing::Sh;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A socket holding a port on all addresses of the namespace: UDP, or a
// TCP listener (SOCK_STREAM; it binds over connections still in TIME_WAIT).
struct PortHolder {
  int fd = -1;
  PortHolder(int family, uint16_t port, int type = SOCK_DGRAM) {
    fd = socket(family, type, 0);
    int one = 1;
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      len = sizeof *sa;
    } else {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      len = sizeof *sa;
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd, 1), 0);
    }
  }
  ~PortHolder() { close(fd); }
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    TALLOWGATE_REQUIRE_NETNS();
    ns_ = std::make_unique<Netns>();
    ASSERT_TRUE(ns_->Ok());
    dir_ = "/tmp/" + ns_->Name();
    ASSERT_EQ(Sh("mkdir -p " + dir_), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }

  // Writes a configuration capturing on the given interfaces.
  std::string Config(const std::string& interfaces, const std::string& extra = "") {
    const std::string path = dir_ + "/relay.yaml";
    std::ofstream(path) << "server_ip: 192.0.2.10\nmac: 02:00:5e:00:00:01\n"
                           "giaddr_map: {192.0.2.1: [custs.100]}\n"
                           "downstream_interfaces: " << interfaces << "\n"
                           "debug: {level: info, format: json, timestamps: false}\n" << extra;
    return path;
  }
  // Runs the program to its end (at most 20 s); returns its exit status.
  int Run(const std::string& config) {
    return Sh("timeout 20 " + std::string(TALLOWGATE_BINARY) + " -c " + config + " >" + dir_ + "/out 2>" + dir_ +
              "/err");
  }
  // Shell commands that start the program on config in the background, its
  // pid in $p, and wait (at most 10 s) until it listens for packets.
  std::string Start(const std::string& config) {
    return std::string(TALLOWGATE_BINARY) + " -c " + config + " >" + dir_ + "/out 2>" + dir_ +
           "/err & p=$!; for i in $(seq 100); do grep -q 'Listening for packets' " + dir_ +
           "/out && break; sleep 0.1; done; ";
  }
  std::string Out() { return ReadFile(dir_ + "/out"); }
  std::string Err() { return ReadFile(dir_ + "/err"); }

  std::unique_ptr<Netns> ns_;
  std::string dir_;
};

TEST_F(Startup, ShutdownSignalsEndAnIdleRelayWithStatusZero) {
  // SIGTERM, then SIGINT during the shutdown: the second changes nothing.
  const std::string script =
      Start(Config("[lo]")) + "kill -TERM $p; kill -INT $p; wait $p; echo $? >" + dir_ + "/status";
  std::ofstream(dir_ + "/run.sh") << script << "\n";
  ASSERT_EQ(Sh("timeout 30 bash " + dir_ + "/run.sh"), 0);
  EXPECT_EQ(ReadFile(dir_ + "/status"), "0\n");
  const std::string out = Out();
  EXPECT_THAT(out, HasSubstr(R"({"level":"info","interface":"lo","message":"Opened packet capture"})"));
  EXPECT_EQ(CountOf(out, "Received shutdown signal"), 1) << out;
  EXPECT_THAT(Err(), ::testing::Not(HasSubstr("Error")));  // only the start-up line
}

// SIGHUPs that keep coming with and after SIGTERM: the process still ends
// with status 0 and its shutdown line, never killed by a SIGHUP.
TEST_F(Startup, SIGHUPsAroundTheShutdownNeverKillTheRelay) {
  const std::string script = Start(Config("[lo]")) +
                             "kill -HUP $p; kill -TERM $p; "
                             "while kill -HUP $p 2>/dev/null; do :; done; wait $p; echo $? >" + dir_ + "/status";
  std::ofstream(dir_ + "/run.sh") << script << "\n";
  ASSERT_EQ(Sh("timeout 30 bash " + dir_ + "/run.sh"), 0);
  EXPECT_EQ(ReadFile(dir_ + "/status"), "0\n");
  EXPECT_EQ(CountOf(Out(), "Received shutdown signal"), 1) << Out();
}

// A reload that cannot finish (its configuration file is a FIFO without a
// writer) holds the shutdown for a bounded time only.
TEST_F(Startup, AStuckReloadDoesNotHoldTheShutdown) {
  const std::string fifo = dir_ + "/relay.yaml.fifo";
  const std::string script = "mkfifo " + fifo + "; cat " + Config("[lo]") + " >" + fifo + " & " + Start(fifo) +
                             "kill -HUP $p; "
                             "for i in $(seq 100); do grep -q 'Received SIGHUP' " + dir_ +
                             "/out && break; sleep 0.1; done; kill -TERM $p; (sleep 15; kill -KILL $p) & w=$!; wait $p; echo $? >" +
                             dir_ + "/status; kill $w";
  std::ofstream(dir_ + "/run.sh") << script << "\n";
  ASSERT_EQ(Sh("timeout 30 bash " + dir_ + "/run.sh"), 0);
  EXPECT_EQ(ReadFile(dir_ + "/status"), "0\n");
  const std::string out = Out();
  EXPECT_EQ(CountOf(out, "Received shutdown signal"), 1) << out;
  EXPECT_EQ(CountOf(out, "Reload still running at shutdown, not waiting for it"), 1) << out;
}

TEST_F(Startup, APortTakenEndsStartUpWithStatusOne) {
  struct Case {
    int family;
    uint16_t port;
    const char* error;
  } cases[] = {
      {AF_INET, 67, "Error: binding DHCPv4 socket: "},
      {AF_INET6, 547, "Error: binding DHCPv6 socket: "},
  };
  for (const Case& c : cases) {
    PortHolder holder(c.family, c.port);
    EXPECT_EQ(Run(Config("[lo]")), 1) << c.error;
    EXPECT_THAT(Err(), HasSubstr(std::string("\n") + c.error));
    EXPECT_THAT(Err(), HasSubstr("Address already in use"));
    EXPECT_THAT(Err(), HasSubstr("Usage:"));
    EXPECT_THAT(Out(), HasSubstr("Opened packet capture"));
  }
}

// Without metrics_listen nothing listens on TCP; with it, the counters are
// served there (either family) while the relay runs; a port already taken
// ends start-up.
TEST_F(Startup, MetricsEndpointOnlyWhenAskedFor) {
  const std::string run = Start(dir_ + "/relay.yaml") + "ss -Hltn >" + dir_ + "/tcp; ";
  const auto scrape = [this](const std::string& host) {
    return "exec 3<>/dev/tcp/" + host + "/9267 && printf 'GET /metrics HTTP/1.0\\r\\n\\r\\n' >&3 && timeout 5 cat <&3 >" +
           dir_ + "/scrape; ";
  };
  const std::string stop = "kill -TERM $p; wait $p; echo $? >" + dir_ + "/status";

  Config("[lo]");
  std::ofstream(dir_ + "/run.sh") << run << stop << "\n";
  ASSERT_EQ(Sh("timeout 30 bash " + dir_ + "/run.sh"), 0);
  EXPECT_EQ(ReadFile(dir_ + "/status"), "0\n");
  EXPECT_EQ(ReadFile(dir_ + "/tcp"), "");
  EXPECT_THAT(Out(), ::testing::Not(HasSubstr("metrics")));

  struct Listen {
    std::string address, host;
  };
  for (const Listen& l : {Listen{"127.0.0.1:9267", "127.0.0.1"}, Listen{"[::1]:9267", "::1"}}) {
    SCOPED_TRACE(l.address);
    Config("[lo]", "metrics_listen: '" + l.address + "'\n");
    std::ofstream(dir_ + "/run.sh") << run << scrape(l.host) << stop << "\n";
    ASSERT_EQ(Sh("timeout 30 bash " + dir_ + "/run.sh"), 0);
    EXPECT_EQ(ReadFile(dir_ + "/status"), "0\n");
    EXPECT_THAT(ReadFile(dir_ + "/tcp"), HasSubstr(l.address));
    EXPECT_THAT(Out(), HasSubstr(R"({"level":"info","listen":")" + l.address + R"(","message":"Serving metrics"})"));
    const std::string scraped = ReadFile(dir_ + "/scrape");
    EXPECT_THAT(scraped, HasSubstr("tallowgate_build_info{version=\""));
    EXPECT_THAT(scraped, HasSubstr("tallowgate_frames_captured_total{family=\"ipv4\",interface=\"lo\"} 0\n"));
    EXPECT_THAT(scraped, HasSubstr("tallowgate_messages_relayed_total{family=\"ipv4\",server=\"192.0.2.10\"} 0\n"));
    EXPECT_THAT(scraped, HasSubstr("tallowgate_log_lines_dropped_total 0\n"));
    EXPECT_THAT(scraped, HasSubstr("tallowgate_capture_kernel_drops_total{interface=\"lo\"} 0\n"));
  }

  // A listener of someone else's on the port.
  {
    PortHolder holder(AF_INET, 9267, SOCK_STREAM);
    EXPECT_EQ(Run(Config("[lo]", "metrics_listen: 127.0.0.1:9267\n")), 1);
  }
  EXPECT_THAT(Err(), HasSubstr("\nError: serving metrics: cannot listen on 127.0.0.1:9267: "));
  EXPECT_THAT(Err(), HasSubstr("Address already in use"));
}

TEST_F(Startup, AMissingInterfaceStopsTheCapturesThatFollow) {
  ASSERT_EQ(Sh("ip link add tgv0 type veth peer name tgv1 && ip link set tgv0 up && ip link set tgv1 up"), 0);
  EXPECT_EQ(Run(Config("[lo, nosuch0, tgv0]")), 1);
  EXPECT_THAT(Err(), HasSubstr("\nError: opening capture on nosuch0: activating pcap on nosuch0: No Such Device\n"));
  const std::string out = Out();
  EXPECT_EQ(CountOf(out, "Opened packet capture"), 1) << out;  // lo only; tgv0 never opened
  EXPECT_THAT(out, HasSubstr(R"("interface":"lo")"));
}

}  // namespace
}  // namespace tallowgate
