// The event loop: its sources, its dispatch and its error events.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dhcpv4/message.h"
#include "fixture.h"
#include "relay/udp.h"
#include "support/eventually.h"

namespace tallowgate::relay::testing {
namespace {

using namespace std::chrono_literals;
using ::tallowgate::testing::Eventually;

TEST_F(RelayTest, LoopHandsEverySourceToItsPathAndLogsTheirErrors) {
  // A bad DHCPv4 payload on 100.20, a good DISCOVER on a single tag, a
  // server datagram that does not parse.
  eth1Source.queue.Put(ClientPacket({100, 20}, false, 67, std::vector<uint8_t>(10)));
  dhcpv4::Message discover;
  discover.CHAddr = kClientMAC;
  discover.Options[53] = {1};
  eth0Source.queue.Put(ClientPacket({100, 0}, false, 67, dhcpv4::EncodeMessage(discover)));
  receiverV4.datagrams.push_back({std::vector<uint8_t>(12), {IPAddr::V4(192, 0, 2, 10), 67, kUplinkIndex}});

  std::jthread loop([&](std::stop_token stop) { EXPECT_TRUE(r->RunLoop(stop)); });
  // Only the log capture is safe to read while the loop runs.
  Eventually([&] { return logs.Count("Forwarded DHCPv4 to server") + logs.Count(R"("level":"warn")") == 3; }, 5s);
  loop.request_stop();
  loop.join();

  EXPECT_EQ(socketV4.sent.size(), 1u);
  auto lines = Logs();
  EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                         R"(\{"level":"warn","error":"parsing DHCPv4: [^"]*","vlan":"100.20","message":"Error handling client packet"\})")));
  EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                         R"(\{"level":"warn","error":"parsing DHCPv4 reply: [^"]*","ipv6":false,"message":"Error handling server reply"\})")));
}

// The messages of a turn leave together; one the socket refuses is
// reported with its own VLAN, and the rest of the turn still leaves.
TEST_F(RelayTest, LoopReportsAFailedSendOfATurnByItsOwnVlan) {
  dhcpv4::Message discover;
  discover.CHAddr = kClientMAC;
  discover.Options[53] = {1};
  for (uint16_t inner = 1; inner <= 3; ++inner)
    ASSERT_TRUE(eth0Source.queue.TryPut(ClientPacket({100, inner}, false, 67, dhcpv4::EncodeMessage(discover))));
  socketV4.refuse = 1;

  std::jthread loop([&](std::stop_token stop) { EXPECT_TRUE(r->RunLoop(stop)); });
  Eventually([&] { return logs.Count("Error handling client packet") == 1; }, 5s);
  loop.request_stop();
  loop.join();

  EXPECT_EQ(socketV4.sent.size(), 2u);
  EXPECT_THAT(Logs(), ::testing::Contains(::testing::MatchesRegex(
                          R"(\{"level":"warn","error":"forwarding to server: No buffer space available","vlan":"100.2","message":"Error handling client packet"\})")));
}

// A server socket the loop reads itself, stood in for by a pipe: a byte in
// the pipe means datagrams wait. A read can be made to fail.
struct PipeReceiver : DatagramReceiver {
  int ends[2] = {-1, -1};
  std::mutex mu;
  std::vector<std::vector<uint8_t>> waiting, taken;
  std::vector<ReceivedDatagram> out;
  bool failNext = false;
  PipeReceiver() { EXPECT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0); }
  ~PipeReceiver() {
    close(ends[0]);
    close(ends[1]);
  }
  void Put(std::vector<uint8_t> datagram, bool failFirst) {
    std::lock_guard lock(mu);
    waiting.push_back(std::move(datagram));
    failNext = failFirst;
    EXPECT_EQ(write(ends[1], "x", 1), 1);
  }
  Result<size_t> ReceiveFrom(std::span<uint8_t>, UdpAddr*, std::stop_token, bool*) override {
    return Fail("read by the loop itself");
  }
  int ReadableFd() const override { return ends[0]; }
  Result<std::span<const ReceivedDatagram>> ReceiveWaiting(size_t, size_t) override {
    std::lock_guard lock(mu);
    if (failNext) {
      failNext = false;
      return Fail(Error::FromErrno(ENOMEM));
    }
    char byte;
    while (read(ends[0], &byte, 1) == 1) {
    }
    taken = std::move(waiting);
    waiting.clear();
    out.clear();
    for (const auto& d : taken) out.push_back({d, {IPAddr::V4(192, 0, 2, 10), 67, kUplinkIndex}});
    return std::span<const ReceivedDatagram>(out);
  }
};

// A socket whose read failed rests, then is waited on again: what waited
// through the rest is still read.
TEST_F(RelayTest, LoopWaitsOnASocketAgainAfterItsFailedRead) {
  PipeReceiver pipe;
  Relay relay(cfg, v4, v6,
              RelayPorts{.Downstream = {{"eth0", eth0Source, eth0}},
                         .ServerV4 = {socketV4, pipe},
                         .ServerV6 = {socketV6, receiverV6},
                         .Kernel = kernel,
                         .Counters = *counters});
  std::jthread loop([&](std::stop_token stop) { EXPECT_TRUE(relay.RunLoop(stop)); });
  // Mostly the loop waits on the socket by now, so the failure takes it
  // out of the wait and the rest's end puts it back; either way the
  // datagram must be read.
  std::this_thread::sleep_for(20ms);
  pipe.Put(std::vector<uint8_t>(12), true);
  EXPECT_TRUE(Eventually([&] { return logs.Count("Error handling server reply") == 1; }, 5s));
  loop.request_stop();
  loop.join();
  EXPECT_EQ(logs.Count("Error reading DHCPv4 socket"), 1);
}

// A backlog on one interface does not hold back another: the loop takes
// turns, at most kTurnBatch messages from a source per turn.
TEST_F(RelayTest, LoopTakesTurnsAmongInterfacesAndKeepsTheirOrder) {
  dhcpv4::Message discover;
  discover.CHAddr = kClientMAC;
  discover.Options[53] = {1};
  constexpr uint32_t kBacklog = 90;
  for (uint32_t i = 0; i < kBacklog; ++i) {
    discover.Xid = i;
    ASSERT_TRUE(eth0Source.queue.TryPut(ClientPacket({100, 0}, false, 67, dhcpv4::EncodeMessage(discover))));
  }
  discover.Xid = 1000;
  ASSERT_TRUE(eth1Source.queue.TryPut(ClientPacket({100, 0}, false, 67, dhcpv4::EncodeMessage(discover))));

  std::jthread loop([&](std::stop_token stop) { EXPECT_TRUE(r->RunLoop(stop)); });
  Eventually([&] { return logs.Count("Forwarded DHCPv4 to server") >= kBacklog + 1; }, 5s);
  loop.request_stop();
  loop.join();

  std::vector<uint32_t> xids;
  for (const auto& [bytes, to] : socketV4.sent) xids.push_back(dhcpv4::ParseMessage(bytes)->Xid);
  ASSERT_EQ(xids.size(), kBacklog + 1);
  const auto other = std::ranges::find(xids, 1000u) - xids.begin();
  EXPECT_LE(other, static_cast<long>(Relay::kTurnBatch));
  xids.erase(xids.begin() + other);
  for (uint32_t i = 0; i < kBacklog; ++i) EXPECT_EQ(xids[i], i);
}

// Counts the loop's reports to the service manager.
struct CountingService : ServiceNotifier {
  std::atomic<int> alive{0};
  void Ready() override {}
  void Stopping() override {}
  std::chrono::microseconds AliveInterval() const override { return std::chrono::milliseconds(2); }
  void Alive() override { ++alive; }
};

TEST_F(RelayTest, AnIdleLoopKeepsTellingTheWatchdogItIsAlive) {
  CountingService service;
  std::jthread loop([&](std::stop_token stop) { EXPECT_TRUE(r->RunLoop(stop, service)); });
  // Nothing arrives: only the deadline of its wait wakes the loop.
  Eventually([&] { return service.alive >= 3; }, 5s);
  loop.request_stop();
  loop.join();
  EXPECT_GE(service.alive, 3);
}

// A send that does not return until released: a handler stuck in I/O.
struct StuckSender : DatagramSender {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> entered{false};
  Status SendTo(std::span<const uint8_t>, const UdpAddr&) override {
    entered = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return {};
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// The watchdog is fed by the loop itself, not by a timer beside it: while
// a handler is stuck the loop falls silent, and systemd restarts it.
TEST_F(RelayTest, AStuckLoopFallsSilentUntilItTurnsAgain) {
  StuckSender stuck;
  Relay relay(cfg, v4, v6,
              {.Downstream = {{"eth0", eth0Source, eth0}, {"eth1", eth1Source, eth1}},
               .ServerV4 = {stuck, receiverV4},
               .ServerV6 = {socketV6, receiverV6},
               .Kernel = kernel,
               .Counters = *counters});
  dhcpv4::Message discover;
  discover.CHAddr = kClientMAC;
  discover.Options[53] = {1};
  eth0Source.queue.Put(ClientPacket({100, 0}, false, 67, dhcpv4::EncodeMessage(discover)));

  CountingService service;
  std::jthread loop([&](std::stop_token stop) { EXPECT_TRUE(relay.RunLoop(stop, service)); });
  // Destroyed before loop: a failed assertion releases the handler, so
  // that stopping the loop can end it.
  const struct Unstick {
    StuckSender& sender;
    ~Unstick() { sender.Release(); }
  } unstick{stuck};
  Eventually([&] { return stuck.entered.load(); }, 5s);
  ASSERT_TRUE(stuck.entered);
  const int before = service.alive;
  // Many intervals pass; not one report comes from a loop that is stuck.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(service.alive, before);
  stuck.Release();
  Eventually([&] { return service.alive > before; }, 5s);
  loop.request_stop();
  loop.join();
  EXPECT_GT(service.alive, before);
}

// A warning held back by the rate limit is counted by the loop once its
// interval ends, though no later warning of its kind comes to carry it.
TEST_F(RelayTest, LoopReportsWarningsHeldBackWhenTheirIntervalEnds) {
  Relay relay(cfg, v4, v6,
              {.Downstream = {{"eth0", eth0Source, eth0}, {"eth1", eth1Source, eth1}},
               .ServerV4 = {socketV4, receiverV4},
               .ServerV6 = {socketV6, receiverV6},
               .Kernel = kernel,
               .Counters = *counters});  // steady clock
  for (int i = 0; i < 2; ++i) eth1Source.queue.Put(ClientPacket({100, 20}, false, 67, std::vector<uint8_t>(10)));

  std::jthread loop([&](std::stop_token stop) { EXPECT_TRUE(relay.RunLoop(stop)); });
  Eventually([&] { return logs.Count("Log events suppressed") == 1; }, 5s);
  loop.request_stop();
  loop.join();

  EXPECT_EQ(logs.Count("Error handling client packet"), 2u);  // the warning, and the report naming it
  EXPECT_THAT(Logs(), ::testing::Contains(R"({"level":"warn","event":"Error handling client packet","suppressed":1,)"
                                          R"("message":"Log events suppressed"})"));
}

// Each downstream interface's outer-tag warnings have a limiter of their
// own; what it held back is reported by the loop as well.
TEST_F(RelayTest, LoopReportsOuterTagWarningsHeldBackWhenTheirIntervalEnds) {
  dhcpv4::Message discover;
  discover.Op = 1;
  discover.HType = 1;
  discover.CHAddr = kClientMAC;
  discover.Options[53] = {1};
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(r->HandleClientPacket(*ClientPacket({100, 200}, false, 67, dhcpv4::EncodeMessage(discover), 0x88A8), 1));
  now += Relay::kOuterTagWarningInterval;  // before the loop starts: its thread reads the clock
  logs.Clear();

  std::jthread loop([&](std::stop_token stop) { EXPECT_TRUE(r->RunLoop(stop)); });
  Eventually([&] { return logs.Count("Log events suppressed") == 1; }, 5s);
  loop.request_stop();
  loop.join();

  EXPECT_THAT(Logs(), ::testing::Contains(R"({"level":"warn","event":"Outer VLAN tag of client frames does not match )"
                                          R"(outer_vlan_protocol","suppressed":1,"message":"Log events suppressed"})"));
}

TEST(UdpSocket, LongDatagramsAreCutToTheBufferAndTheSenderKept) {
  auto receiver = UdpSocket::Bind(UdpSocket::Family::kIPv4, 0);
  ASSERT_TRUE(receiver) << receiver.error().Message();
  auto sender = UdpSocket::Bind(UdpSocket::Family::kIPv4, 0);
  ASSERT_TRUE(sender);
  const std::vector<uint8_t> big(5000, 0x5a);
  ASSERT_TRUE((*sender)->SendTo(big, {IPAddr::V4(127, 0, 0, 1), (*receiver)->LocalPort()}));
  std::vector<uint8_t> buffer(Relay::kReceiveBufferSize);
  UdpAddr from;
  bool stopped = false;
  auto n = (*receiver)->ReceiveFrom(buffer, &from, {}, &stopped);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 4096u);
  EXPECT_EQ(from.IP.String(), "127.0.0.1");
  EXPECT_EQ(from.Port, (*sender)->LocalPort());
}

// A batch longer than one sendmmsg, with a datagram the kernel refuses in
// the middle: that one carries its own error, every other one arrives, in
// order.
TEST(UdpSocket, SendBatchReportsEachDatagramAndKeepsTheOrder) {
  auto receiver = UdpSocket::Bind(UdpSocket::Family::kIPv4, 0);
  ASSERT_TRUE(receiver) << receiver.error().Message();
  auto sender = UdpSocket::Bind(UdpSocket::Family::kIPv4, 0);
  ASSERT_TRUE(sender);
  constexpr size_t kCount = 2 * UdpSocket::kSendChunk + 10, kRefused = UdpSocket::kSendChunk + 5;
  std::vector<std::vector<uint8_t>> data;
  for (size_t i = 0; i < kCount; ++i) data.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
  data[kRefused].resize(70000);  // over the 65507 bytes a UDP datagram can carry
  std::vector<OutgoingDatagram> batch;
  for (const auto& d : data) batch.push_back({d, {}});
  const UdpAddr to{IPAddr::V4(127, 0, 0, 1), (*receiver)->LocalPort()};
  (*sender)->SendBatch(batch, to);
  for (size_t i = 0; i < kCount; ++i) {
    if (i != kRefused) {
      EXPECT_TRUE(batch[i].Sent) << i;
      continue;
    }
    ASSERT_FALSE(batch[i].Sent);
    EXPECT_EQ(batch[i].Sent.error().Errno(), EMSGSIZE);
    EXPECT_THAT(batch[i].Sent.error().Message(), ::testing::StartsWith("write udp: "));
  }
  std::vector<uint8_t> buffer(Relay::kReceiveBufferSize);
  for (size_t i = 0; i < kCount; ++i) {
    if (i == kRefused) continue;
    UdpAddr from;
    bool stopped = false;
    auto n = (*receiver)->ReceiveFrom(buffer, &from, {}, &stopped);
    ASSERT_TRUE(n);
    ASSERT_EQ(static_cast<size_t>(buffer[0] | buffer[1] << 8), i);
  }

  // A destination the socket cannot speak to fails every datagram alike.
  (*sender)->SendBatch(std::span(batch).first(2), {*IPAddr::Parse("::1"), 67});
  for (const OutgoingDatagram& d : std::span(batch).first(2))
    EXPECT_THAT(d.Sent.error().Message(), ::testing::HasSubstr("not an IPv4 address"));
}

TEST(UdpSocket, APortInUseIsAnErrorAndStopEndsAWaitingReceive) {
  auto first = UdpSocket::Bind(UdpSocket::Family::kIPv6Only, 0);
  ASSERT_TRUE(first);
  auto second = UdpSocket::Bind(UdpSocket::Family::kIPv6Only, (*first)->LocalPort());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Errno(), EADDRINUSE);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  std::vector<uint8_t> buffer(16);
  UdpAddr from;
  bool stopped = false;
  auto n = (*first)->ReceiveFrom(buffer, &from, stop.get_token(), &stopped);
  EXPECT_TRUE(stopped);
}

// A burst of 1000 replies sent back to back while nobody reads all waits in
// the kernel.
TEST(UdpSocket, ReceiveBufferHoldsABurstOfAThousandReplies) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for SO_RCVBUFFORCE";
  auto receiver = UdpSocket::Bind(UdpSocket::Family::kIPv4, 0);
  ASSERT_TRUE(receiver) << receiver.error().Message();
  auto sender = UdpSocket::Bind(UdpSocket::Family::kIPv4, 0);
  ASSERT_TRUE(sender);
  EXPECT_GE((*receiver)->ReceiveBufferSize(), UdpSocket::kReceiveBufferBytes);
  constexpr int kReplies = 1000;
  std::vector<uint8_t> reply(600, 0);
  for (int i = 0; i < kReplies; ++i) {
    reply[0] = static_cast<uint8_t>(i), reply[1] = static_cast<uint8_t>(i >> 8);
    ASSERT_TRUE((*sender)->SendTo(reply, {IPAddr::V4(127, 0, 0, 1), (*receiver)->LocalPort()}));
  }
  std::vector<uint8_t> buffer(Relay::kReceiveBufferSize);
  // Loopback delivers during sendto: everything not dropped is queued now,
  // and a receive that still waits after 5 s waits for a lost reply.
  std::stop_source expired;
  std::jthread timer([&](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, done, std::chrono::seconds(5), [] { return false; })) expired.request_stop();
  });
  for (int i = 0; i < kReplies; ++i) {
    UdpAddr from;
    bool stopped = false;
    auto n = (*receiver)->ReceiveFrom(buffer, &from, expired.get_token(), &stopped);
    ASSERT_FALSE(stopped) << "reply " << i << " was lost";
    ASSERT_TRUE(n);
    ASSERT_EQ(buffer[0] | buffer[1] << 8, i);
  }
}

}  // namespace
}  // namespace tallowgate::relay::testing
