#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <civetweb.h>

#include <memory>
#include <string>

#include "metrics/collector.h"
#include "metrics/counters.h"
#include "metrics/endpoint.h"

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

// One HTTP/1.0 exchange with a listener on loopback; every wait bounded.
std::string HttpGet(int family, int port, const std::string& path) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "<socket>";
  timeval timeout{5, 0};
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
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) response.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return response;
}

TEST(EndpointTest, ServesMetricsOnlyThere) {
  auto counters = LabCounters();
  counters->Relayed(Family::kIPv4, 0).Add();
  auto endpoint = Endpoint::Start("127.0.0.1:0", std::make_shared<Collector>(counters, "3.1.1"));
  ASSERT_TRUE(endpoint) << endpoint.error().Message();
  const int port = (*endpoint)->Port();
  ASSERT_GT(port, 0);

  const std::string metrics = HttpGet(AF_INET, port, "/metrics");
  EXPECT_THAT(metrics, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(metrics, HasSubstr("text/plain"));
  EXPECT_THAT(metrics, HasSubstr("tallowgate_messages_relayed_total{family=\"ipv4\",server=\"192.0.2.1\"} 1\n"));
  // Counts are live: the next scrape sees the next event.
  counters->Relayed(Family::kIPv4, 0).Add();
  EXPECT_THAT(HttpGet(AF_INET, port, "/metrics"),
              HasSubstr("tallowgate_messages_relayed_total{family=\"ipv4\",server=\"192.0.2.1\"} 2\n"));
  EXPECT_THAT(HttpGet(AF_INET, port, "/"), ::testing::MatchesRegex("HTTP/1\\.[01] 404 .*"));
  EXPECT_THAT(HttpGet(AF_INET, port, "/../../etc/passwd"), Not(HasSubstr("root:")));

  // Detached, it still answers but reads nothing any more.
  (*endpoint)->Detach();
  const std::string detached = HttpGet(AF_INET, port, "/metrics");
  EXPECT_THAT(detached, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(detached, Not(HasSubstr("tallowgate_")));

  // The port is taken now: a second endpoint explains why it cannot start.
  auto second = Endpoint::Start("127.0.0.1:" + std::to_string(port), std::make_shared<Collector>(counters, "x"));
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), StartsWith("cannot listen on 127.0.0.1:" + std::to_string(port) + ": "));
  EXPECT_THAT(second.error().Message(), HasSubstr("in use"));
}

// What the endpoint is sure to refuse is known before it tries: load and
// check refuse it with the same reason.
TEST(EndpointTest, CanListenRefusesWhatStartCannotServe) {
  const bool ipv6 = mg_check_feature(8) != 0;
  const std::string below = "is below 1024, and the relay gives up CAP_NET_BIND_SERVICE before it serves metrics";
  struct Case {
    std::string listen;
    std::string reason;  // empty: accepted
  };
  const Case cases[] = {
      {"127.0.0.1:9267", ""},
      {"127.0.0.1:1024", ""},
      {"127.0.0.1:0", ""},  // any free port
      {"127.0.0.1:1023", "port 1023 " + below},
      {"0.0.0.0:80", "port 80 " + below},
      {"127.0.0.1:1", "port 1 " + below},
      {"[::1]:9267", ipv6 ? "" : "has no IPv6 support"},
      {"[::1]:80", ipv6 ? "port 80 " + below : "has no IPv6 support"},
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
}

TEST(EndpointTest, ListensOnIPv6) {
  const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_loopback;
  const bool haveLoopback6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  if (probe >= 0) close(probe);
  if (!haveLoopback6) GTEST_SKIP() << "no IPv6 loopback here";

  auto counters = LabCounters();
  auto endpoint = Endpoint::Start("[::1]:0", std::make_shared<Collector>(counters, "3.1.1"));
  if (mg_check_feature(8) == 0) {
    // Debian's civetweb has no IPv6: the refusal must say so plainly.
    ASSERT_FALSE(endpoint);
    EXPECT_EQ(endpoint.error().Message(),
              "cannot listen on [::1]:0: the system's HTTP server library (civetweb) has no IPv6 support; use an IPv4 "
              "address");
    return;
  }
  ASSERT_TRUE(endpoint) << endpoint.error().Message();
  EXPECT_THAT(HttpGet(AF_INET6, (*endpoint)->Port(), "/metrics"), HasSubstr("tallowgate_build_info"));
}

}  // namespace
}  // namespace tallowgate::metrics
