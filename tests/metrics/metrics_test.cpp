#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string>

#include "metrics/collector.h"
#include "metrics/counters.h"
#include "metrics/endpoint.h"
#include "support/eventually.h"

namespace tallowgate::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

IPAddr Addr(const char* text) { return *IPAddr::Parse(text); }

std::shared_ptr<Counters> LabCounters() {
  // eth1 is configured twice: two captures, one interface.
  return std::make_shared<Counters>(std::vector<std::string>{"eth1", "eth2", "eth1"},
                                    std::vector<IPAddr>{Addr("192.0.2.1"), Addr("192.0.2.2")},
                                    std::vector<IPAddr>{Addr("2001:db8::1")});
}

// Every series of the exposition is there from the start, at zero, with
// the labels of the configuration; counts land in their own series only.
TEST(CollectorTest, SeriesAndCounts) {
  auto counters = LabCounters();
  counters->FramesCaptured(0, Family::kIPv4).Add();
  counters->FramesCaptured(2, Family::kIPv4).Add(2);
  counters->FramesCaptured(1, Family::kIPv6).Add();
  counters->Relayed(Family::kIPv4, 1).Add(3);
  counters->SendErrors(Family::kIPv4, 0).Add();
  counters->RepliesReceived(Family::kIPv6, 0).Add(4);
  counters->NotRelayedFrames(Family::kIPv4, NotRelayed::kMalformed).Add();
  counters->RepliesDropped(Family::kIPv6, ReplyDropped::kSender).Add(5);
  counters->FramesSentOn("eth1", Family::kIPv4).Add();
  counters->FramesSentOn("eth9", Family::kIPv4).Add();  // no such capture: counts nowhere
  counters->RoutesInstalled(Family::kIPv6).Add(2);
  counters->RoutesFailed(Family::kIPv4).Add();
  counters->RoutesHeld(Family::kIPv4).Set(5);
  counters->RoutesHeld(Family::kIPv4).Add(-2);
  counters->RoutesRemoved(Family::kIPv6, RouteRemoval::kReleased).Add(2);
  counters->RoutesRemoved(Family::kIPv4, RouteRemoval::kSwept).Add();
  counters->RoutesRestored(Family::kIPv6).Add(7);
  counters->RouteStateWriteFailures().Add();

  const std::string text = Exposition(Collector(counters, "3.1.1"));
  const char* const want[] = {
      "# TYPE tallowgate_build_info gauge\n",
      "tallowgate_build_info{version=\"3.1.1\"} 1\n",
      "# TYPE tallowgate_frames_captured_total counter\n",
      "tallowgate_frames_captured_total{family=\"ipv4\",interface=\"eth1\"} 3\n",
      "tallowgate_frames_captured_total{family=\"ipv6\",interface=\"eth1\"} 0\n",
      "tallowgate_frames_captured_total{family=\"ipv4\",interface=\"eth2\"} 0\n",
      "tallowgate_frames_captured_total{family=\"ipv6\",interface=\"eth2\"} 1\n",
      "tallowgate_frames_not_relayed_total{family=\"ipv4\",reason=\"malformed\"} 1\n",
      "tallowgate_frames_not_relayed_total{family=\"ipv4\",reason=\"no_giaddr\"} 0\n",
      "tallowgate_frames_not_relayed_total{family=\"ipv6\",reason=\"not_client_message\"} 0\n",
      "tallowgate_messages_relayed_total{family=\"ipv4\",server=\"192.0.2.1\"} 0\n",
      "tallowgate_messages_relayed_total{family=\"ipv4\",server=\"192.0.2.2\"} 3\n",
      "tallowgate_messages_relayed_total{family=\"ipv6\",server=\"2001:db8::1\"} 0\n",
      "tallowgate_server_send_errors_total{family=\"ipv4\",server=\"192.0.2.1\"} 1\n",
      "tallowgate_replies_received_total{family=\"ipv6\",server=\"2001:db8::1\"} 4\n",
      "tallowgate_replies_dropped_total{family=\"ipv6\",reason=\"sender\"} 5\n",
      "tallowgate_replies_dropped_total{family=\"ipv4\",reason=\"foreign_interface\"} 0\n",
      "tallowgate_frames_sent_total{family=\"ipv4\",interface=\"eth1\"} 1\n",
      "tallowgate_frames_sent_total{family=\"ipv4\",interface=\"eth2\"} 0\n",
      "tallowgate_routes_installed_total{family=\"ipv6\"} 2\n",
      "tallowgate_routes_failed_total{family=\"ipv4\"} 1\n",
      "# TYPE tallowgate_routes gauge\n",
      "tallowgate_routes{family=\"ipv4\"} 3\n",
      "tallowgate_routes{family=\"ipv6\"} 0\n",
      "# TYPE tallowgate_routes_removed_total counter\n",
      "tallowgate_routes_removed_total{family=\"ipv4\",reason=\"expired\"} 0\n",
      "tallowgate_routes_removed_total{family=\"ipv4\",reason=\"released\"} 0\n",
      "tallowgate_routes_removed_total{family=\"ipv4\",reason=\"swept\"} 1\n",
      "tallowgate_routes_removed_total{family=\"ipv6\",reason=\"expired\"} 0\n",
      "tallowgate_routes_removed_total{family=\"ipv6\",reason=\"released\"} 2\n",
      "tallowgate_routes_removed_total{family=\"ipv6\",reason=\"swept\"} 0\n",
      "tallowgate_routes_restored_total{family=\"ipv4\"} 0\n",
      "tallowgate_routes_restored_total{family=\"ipv6\"} 7\n",
      "# TYPE tallowgate_route_state_write_failures_total counter\n",
      "tallowgate_route_state_write_failures_total 1\n",
  };
  for (const char* line : want) EXPECT_THAT(text, HasSubstr(line));
  // One series per interface name, however often it is configured.
  size_t eth1 = 0;
  for (size_t at = 0; (at = text.find("tallowgate_frames_sent_total{family=\"ipv4\",interface=\"eth1\"}", at)) !=
                      std::string::npos;
       ++at)
    ++eth1;
  EXPECT_EQ(eth1, 1u);
  // Counts kept elsewhere appear only when a sample is given.
  EXPECT_THAT(text, Not(HasSubstr("tallowgate_log_lines_dropped_total")));
  EXPECT_THAT(text, Not(HasSubstr("tallowgate_capture_kernel_drops_total")));
  EXPECT_THAT(text, Not(HasSubstr("tallowgate_customer_links_created_total")));
}

TEST(CollectorTest, SamplesAreReadAtScrapeTime) {
  auto counters = LabCounters();
  uint64_t logDrops = 0;
  Samples samples{[&] { return logDrops; }, [](size_t iface) { return uint64_t{10} + iface; }, [] { return uint64_t{2}; },
                  [] { return uint64_t{1}; }};
  Collector collector(counters, "3.1.1", samples);
  logDrops = 7;
  const std::string text = Exposition(collector);
  EXPECT_THAT(text, HasSubstr("tallowgate_log_lines_dropped_total 7\n"));
  EXPECT_THAT(text, HasSubstr("tallowgate_capture_kernel_drops_total{interface=\"eth1\"} 22\n"));  // 10 + 12
  EXPECT_THAT(text, HasSubstr("tallowgate_capture_kernel_drops_total{interface=\"eth2\"} 11\n"));
  EXPECT_THAT(text, HasSubstr("tallowgate_customer_links_created_total 2\n"));
  EXPECT_THAT(text, HasSubstr("tallowgate_customer_links_failed_total 1\n"));
}

// A TCP connection to a listener on loopback of this family; every wait on
// it bounded by timeoutSeconds. -1 when it cannot connect.
int Connect(int family, int port, int timeoutSeconds = 5) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    in6->sin6_addr = in6addr_loopback;
    len = sizeof *in6;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// What the peer sends until it closes; "<timeout>" appended when it did
// not close within the socket's timeout, "<reset>" when it reset the
// connection.
std::string ReadToClose(int fd) {
  std::string response;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) response.append(buf, static_cast<size_t>(n));
  if (n < 0) response += errno == ECONNRESET ? "<reset>" : "<timeout>";
  return response;
}

// One HTTP/1.0 exchange (the server closes after it).
std::string HttpRequest(int family, int port, const std::string& method, const std::string& path) {
  const int fd = Connect(family, port);
  if (fd < 0) return "<connect>";
  std::string response = "<send>";
  if (SendAll(fd, method + " " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n")) response = ReadToClose(fd);
  close(fd);
  return response;
}
std::string HttpGet(int family, int port, const std::string& path) { return HttpRequest(family, port, "GET", path); }

bool HaveIPv6Loopback() {
  const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_loopback;
  const bool have = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  if (probe >= 0) close(probe);
  return have;
}

// Both families: /metrics in the text format, live counts, and nothing
// else (no other path, no other method, no file).
TEST(EndpointTest, ServesMetricsOnlyThere) {
  struct Listener {
    const char* listen;
    int family;
  };
  for (const Listener l : {Listener{"127.0.0.1:0", AF_INET}, Listener{"[::1]:0", AF_INET6}}) {
    SCOPED_TRACE(l.listen);
    if (l.family == AF_INET6 && !HaveIPv6Loopback()) {
      std::cout << "no IPv6 loopback here: " << l.listen << " not tried\n";
      continue;
    }
    auto counters = LabCounters();
    counters->Relayed(Family::kIPv4, 0).Add();
    auto endpoint = Endpoint::Start(l.listen, std::make_shared<Collector>(counters, "3.1.1"));
    ASSERT_TRUE(endpoint) << endpoint.error().Message();
    const int port = (*endpoint)->Port();
    ASSERT_GT(port, 0);  // port 0 took a free one

    const std::string metrics = HttpGet(l.family, port, "/metrics");
    EXPECT_THAT(metrics, ::testing::MatchesRegex("HTTP/1\\.[01] 200 (.|\r|\n)*"));
    EXPECT_THAT(metrics, HasSubstr("Content-Type: text/plain; version=0.0.4"));
    EXPECT_THAT(metrics, HasSubstr("tallowgate_messages_relayed_total{family=\"ipv4\",server=\"192.0.2.1\"} 1\n"));
    // Counts are live: the next scrape sees the next event.
    counters->Relayed(Family::kIPv4, 0).Add();
    EXPECT_THAT(HttpGet(l.family, port, "/metrics"),
                HasSubstr("tallowgate_messages_relayed_total{family=\"ipv4\",server=\"192.0.2.1\"} 2\n"));

    struct Case {
      const char* method;
      const char* path;
      const char* status;
    };
    const Case cases[] = {
        {"HEAD", "/metrics", "200"},         {"GET", "/metrics?x=1", "200"}, {"GET", "/", "404"},
        {"GET", "/metrics/", "404"},         {"GET", "/index.html", "404"},  {"GET", "/../../etc/passwd", "404"},
        {"POST", "/metrics", "405"},         {"DELETE", "/metrics", "405"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path);
      const std::string response = HttpRequest(l.family, port, c.method, c.path);
      EXPECT_THAT(response, ::testing::MatchesRegex(std::string("HTTP/1\\.[01] ") + c.status + " (.|\r|\n)*"));
      EXPECT_THAT(response, Not(HasSubstr("root:")));
      if (std::string_view(c.method) == "HEAD") {
        EXPECT_THAT(response, Not(HasSubstr("tallowgate_")));
      }
    }

    // Detached, it still answers but reads nothing any more.
    (*endpoint)->Detach();
    const std::string detached = HttpGet(l.family, port, "/metrics");
    EXPECT_THAT(detached, ::testing::MatchesRegex("HTTP/1\\.[01] 200 (.|\r|\n)*"));
    EXPECT_THAT(detached, Not(HasSubstr("tallowgate_")));

    // The port is taken now: a second endpoint explains why it cannot start.
    const std::string taken = std::string(l.listen).replace(std::string(l.listen).rfind(':') + 1, 1,
                                                            std::to_string(port));
    auto second = Endpoint::Start(taken, std::make_shared<Collector>(counters, "x"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "cannot listen on " + taken + ": bind: Address already in use");
  }
}

// A client that sends half a request and stalls holds a connection, not
// the server: a scrape beside it is answered, the stalled connection is
// closed after the idle timeout, and the endpoint stops at once with a
// stalled client still connected.
TEST(EndpointTest, StalledClientBlocksNoOne) {
  auto endpoint = Endpoint::Start("127.0.0.1:0", std::make_shared<Collector>(LabCounters(), "3.1.1"));
  ASSERT_TRUE(endpoint) << endpoint.error().Message();
  const int port = (*endpoint)->Port();

  const int stalled = Connect(AF_INET, port, 60);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(SendAll(stalled, "GET /metrics HTTP/1.1\r\nHost: loc"));
  EXPECT_THAT(HttpGet(AF_INET, port, "/metrics"), HasSubstr("tallowgate_build_info"));
  // The server hangs up on it without an answer; 60 seconds is only the
  // test's own bound.
  EXPECT_THAT(ReadToClose(stalled), ::testing::AnyOf("", "<reset>"));
  close(stalled);

  const int second = Connect(AF_INET, port, 60);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(SendAll(second, "GET /metr"));
  endpoint->reset();  // returns with the connection open: no wait for the timeout
  EXPECT_THAT(ReadToClose(second), ::testing::AnyOf("", "<reset>"));
  close(second);
}

// Idle connections from one address take up to 8 places; the next one is
// closed unanswered, and a place is free again once one of them goes.
TEST(EndpointTest, ConnectionsAreBounded) {
  auto endpoint = Endpoint::Start("127.0.0.1:0", std::make_shared<Collector>(LabCounters(), "3.1.1"));
  ASSERT_TRUE(endpoint) << endpoint.error().Message();
  const int port = (*endpoint)->Port();
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(Connect(AF_INET, port));
    ASSERT_GE(idle.back(), 0);
  }
  EXPECT_THAT(HttpGet(AF_INET, port, "/metrics"), ::testing::AnyOf("", "<reset>"));
  close(idle.back());
  idle.pop_back();
  EXPECT_TRUE(tallowgate::testing::Eventually(
      [&] { return HttpGet(AF_INET, port, "/metrics").find("tallowgate_build_info") != std::string::npos; }));
  for (int fd : idle) close(fd);
}

// What the endpoint is sure to refuse is known before it tries: load and
// check refuse it with the same reason. Text that is no address is
// refused by Start alone.
TEST(EndpointTest, CanListenRefusesWhatStartCannotServe) {
  const std::string below = "is below 1024, and the relay gives up CAP_NET_BIND_SERVICE before it serves metrics";
  struct Case {
    std::string listen;
    std::string reason;  // empty: accepted
  };
  const Case cases[] = {
      {"127.0.0.1:9267", ""},
      {"127.0.0.1:1024", ""},
      {"127.0.0.1:0", ""},  // any free port
      {"[::1]:9267", ""},
      {"[::]:0", ""},
      {"127.0.0.1:1023", "port 1023 " + below},
      {"0.0.0.0:80", "port 80 " + below},
      {"127.0.0.1:1", "port 1 " + below},
      {"[::1]:80", "port 80 " + below},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    const Status can = CanListen(c.listen);
    if (c.reason.empty()) {
      EXPECT_TRUE(can) << can.error().Message();
      continue;
    }
    ASSERT_FALSE(can);
    EXPECT_THAT(can.error().Message(), HasSubstr(c.reason));
  }
  // Start refuses the same way, naming the address, before it listens.
  auto endpoint = Endpoint::Start("127.0.0.1:80", std::make_shared<Collector>(LabCounters(), "3.1.1"));
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error().Message(),
            "cannot listen on 127.0.0.1:80: port 80 " + below + "; use a port from 1024 up");

  for (const char* text : {"127.0.0.1", "::1:9267", "[127.0.0.1]:9267", "[fe80::1%eth0]:9267", "localhost:9267",
                           "127.0.0.1:65536", "127.0.0.1:x", "[::1]:"}) {
    SCOPED_TRACE(text);
    auto refused = Endpoint::Start(text, std::make_shared<Collector>(LabCounters(), "3.1.1"));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Message(), StartsWith(std::string("cannot listen on ") + text + ": "));
  }
}

}  // namespace
}  // namespace tallowgate::metrics
