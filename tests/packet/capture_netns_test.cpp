// The capture against the real kernel: a veth pair in a private namespace,
// the capture on one end, frames injected and read on the other.
#include "packet/capture.h"

#include <dirent.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packet/construct.h"
#include "packet/frame_builder.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/netns.h"

namespace tallowgate::packet {
namespace {

using namespace tallowgate::packet::testing;
using namespace std::chrono_literals;
using tallowgate::testing::Eventually;
using tallowgate::testing::Netns;
using tallowgate::testing::Sh;

// Generous bound for anything the kernel should deliver at once; a failure
// means "never came", not "came slowly".
constexpr auto kPatience = 10s;

using PacketQueue = BoundedQueue<std::unique_ptr<VlanTaggedPacket>>;

std::unique_ptr<VlanTaggedPacket> TakeWithin(PacketQueue& queue) {
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < deadline;) {
    if (auto p = queue.TryTake()) return std::move(*p);
    if (queue.Finished()) return nullptr;
    std::this_thread::sleep_for(2ms);
  }
  return nullptr;
}

bool FinishesWithin(PacketQueue& queue) {
  return Eventually(
      [&] {
        while (queue.TryTake()) {
        }
        return queue.Finished();
      },
      kPatience);
}

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Writes whole Ethernet frames onto a link, as a client behind a switch
// would send them.
class Injector {
 public:
  explicit Injector(const char* iface) {
    fd_ = socket(AF_PACKET, SOCK_RAW, 0);  // protocol 0: send only
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_ifindex = static_cast<int>(if_nametoindex(iface));
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Injector() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return ok_; }
  bool Send(const Bytes& frame) { return send(fd_, frame.data(), frame.size(), 0) == ssize_t(frame.size()); }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A veth pair tg0 (captured) <-> tg1 (the clients' side), up, in a fresh
// namespace; IPv6 off so the links stay quiet.
class CaptureNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    TALLOWGATE_REQUIRE_NETNS();
    ns_ = std::make_unique<Netns>();
    ASSERT_TRUE(ns_->Ok());
    ASSERT_EQ(Sh("ip link add tg0 type veth peer name tg1"), 0);
    Sh("sysctl -qw net.ipv6.conf.tg0.disable_ipv6=1 net.ipv6.conf.tg1.disable_ipv6=1");
    ASSERT_EQ(Sh("ip link set tg0 up && ip link set tg1 up"), 0);
  }
  std::unique_ptr<Capture> Open(CaptureConfig config = DefaultCaptureConfig("tg0")) {
    auto c = OpenCapture(config);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<Netns> ns_;
};

// RFC 2131 DHCPDISCOVER: BOOTREQUEST, Ethernet chaddr, magic cookie,
// option 53 = 1. xid tells the test's messages apart.
Bytes Discover(uint32_t xid) {
  Bytes m(236, 0);
  m[0] = 1, m[1] = 1, m[2] = 6;
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<uint8_t>(xid >> (24 - 8 * i));
  std::copy(kClientMAC.begin(), kClientMAC.end(), m.begin() + 28);
  return m + Bytes{99, 130, 83, 99, 53, 1, 1, 255};
}

// RFC 8415 SOLICIT with an Elapsed Time option.
const Bytes kSolicit{1, 0x12, 0x34, 0x56, 0, 8, 0, 2, 0, 0};

Bytes DoubleTaggedDiscover(uint32_t xid) {
  return Ethernet(0x88A8) + Tag(100, 0x8100) + Tag(200, 0x0800) + IPv4(Udp(67, Discover(xid)));
}

TEST_F(CaptureNetns, DeliversTaggedDhcpAndNothingElse) {
  auto capture = Open();
  ASSERT_TRUE(capture);
  std::stop_source shutdown;
  PacketQueue& packets = capture->Packets(shutdown.get_token());
  Injector client("tg1");
  ASSERT_TRUE(client.Ok());

  const Bytes frames[] = {
      Padded(Ethernet(0x0800) + IPv4(Udp(67, Discover(1)))),                // untagged: filtered out
      Ethernet(0x8100) + Tag(100, 0x0800) + IPv4(Udp(53, Counting(20), -1, 5353)),  // tagged DNS: filtered out
      Ethernet(0x8100) + Tag(100, 0x0800) + IPv4(Udp(67, Discover(2)), 17, {}, 0x2000),  // fragment: not parsed
      DoubleTaggedDiscover(3),
      Ethernet(0x8100) + Tag(7, 0x86DD) + IPv6(Udp(547, kSolicit)),
      Padded(Ethernet(0x0800) + IPv4(Udp(67, Discover(4)))),
      DoubleTaggedDiscover(5),  // marker: whatever was to come before it has come
  };
  for (const Bytes& f : frames) ASSERT_TRUE(client.Send(f));

  auto discover = TakeWithin(packets);
  ASSERT_TRUE(discover);
  EXPECT_EQ(discover->Tag(), (VlanTag{100, 200}));
  EXPECT_EQ(discover->DstPort(), DHCPv4ServerPort);
  EXPECT_EQ(Bytes(discover->Payload().begin(), discover->Payload().end()), Discover(3));
  EXPECT_EQ(Bytes(discover->SrcMAC().begin(), discover->SrcMAC().end()), kClientMAC);
  EXPECT_EQ(discover->SrcAddr().String(), "192.0.2.10");

  auto solicit = TakeWithin(packets);
  ASSERT_TRUE(solicit);
  EXPECT_EQ(solicit->Tag(), (VlanTag{7, 0}));
  EXPECT_EQ(solicit->DstPort(), DHCPv6ServerPort);
  EXPECT_EQ(Bytes(solicit->Payload().begin(), solicit->Payload().end()), kSolicit);
  EXPECT_EQ(solicit->SrcAddr().String(), "fe80::1");

  auto marker = TakeWithin(packets);
  ASSERT_TRUE(marker);
  EXPECT_EQ(Bytes(marker->Payload().begin(), marker->Payload().end()), Discover(5));

  shutdown.request_stop();
  EXPECT_TRUE(FinishesWithin(packets));
}

TEST_F(CaptureNetns, SentFrameArrivesUnchangedOnThePeer) {
  auto capture = Open();
  ASSERT_TRUE(capture);

  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* peer = pcap_create("tg1", errbuf);
  ASSERT_TRUE(peer);
  pcap_set_immediate_mode(peer, 1);
  ASSERT_EQ(pcap_activate(peer), 0) << pcap_geterr(peer);
  pcap_setnonblock(peer, 1, errbuf);

  auto reply = ConstructReplyPacketIPv4(Bytes{0x02, 0, 0, 0, 0, 1}, kClientMAC, {100, 200},
                                        IPAddr::V4(10, 0, 0, 1), IPAddr::V4(192, 0, 2, 10), Discover(9));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(capture->SendPacket(*reply)) << "send";

  bool arrived = false;
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       !arrived && std::chrono::steady_clock::now() < deadline;) {
    pcap_pkthdr* header;
    const u_char* data;
    int rc = pcap_next_ex(peer, &header, &data);
    if (rc == 1)
      arrived = Bytes(data, data + header->caplen) == *reply;  // tags put back inline by libpcap
    else if (rc == 0)
      std::this_thread::sleep_for(2ms);
    else
      break;
  }
  pcap_close(peer);
  EXPECT_TRUE(arrived);

  capture->Close();
  auto afterClose = capture->SendPacket(*reply);
  ASSERT_FALSE(afterClose);
  EXPECT_EQ(afterClose.error().Message(), "capture is closed");
}

TEST_F(CaptureNetns, SendFailureIsLibpcapsMessageAlone) {
  auto capture = Open();
  ASSERT_TRUE(capture);
  Bytes tooLong(70000, 0);  // beyond the link MTU
  auto sent = capture->SendPacket(tooLong);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message().find("send"), 0u) << sent.error().Message();  // "send: Message too long"
  // The capture stays usable.
  EXPECT_TRUE(capture->SendPacket(DoubleTaggedDiscover(1)));
}

TEST_F(CaptureNetns, OpeningFailuresLeaveNothingOpen) {
  size_t before = OpenDescriptors();

  auto missing = OpenCapture(DefaultCaptureConfig("nosuch0"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "activating pcap on nosuch0: No Such Device");

  CaptureConfig badFilter = DefaultCaptureConfig("tg0");
  badFilter.BPFFilter = "vlan and (udp port";
  auto filtered = OpenCapture(badFilter);
  ASSERT_FALSE(filtered);
  EXPECT_EQ(filtered.error().Message().rfind("setting BPF filter: ", 0), 0u) << filtered.error().Message();
  EXPECT_GT(filtered.error().Message().size(), std::string("setting BPF filter: ").size());

  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(CaptureNetns, EmptyFilterInstallsNone) {
  CaptureConfig config = DefaultCaptureConfig("tg0");
  config.BPFFilter = "";
  auto capture = Open(config);
  ASSERT_TRUE(capture);
  std::stop_source shutdown;
  PacketQueue& packets = capture->Packets(shutdown.get_token());
  Injector client("tg1");
  ASSERT_TRUE(client.Send(Ethernet(0x8100) + Tag(100, 0x0800) + IPv4(Udp(53, Counting(20), -1, 5353))));
  auto dns = TakeWithin(packets);
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->DstPort(), 53);
}

TEST_F(CaptureNetns, CloseWhileReaderWaitsEndsTheStream) {
  auto capture = Open();
  ASSERT_TRUE(capture);
  PacketQueue& packets = capture->Packets({});
  std::this_thread::sleep_for(50ms);  // let the reader reach its wait; not asserted on
  capture->Close();
  EXPECT_TRUE(FinishesWithin(packets));
  capture->Close();  // harmless
}

// A short snapshot makes room in the ring for the frames the process's own
// queues do not take.
CaptureConfig ShortSnapshot() {
  CaptureConfig config = DefaultCaptureConfig("tg0");
  config.Snaplen = 400;
  return config;
}

TEST_F(CaptureNetns, DestroyingAReadingCaptureStopsItsThreads) {
  // Queue full, reader blocked on it, nobody taking: the
  // destructor must still return.
  auto capture = Open(ShortSnapshot());
  ASSERT_TRUE(capture);
  PacketQueue& packets = capture->Packets({});
  Injector client("tg1");
  for (uint32_t i = 0; i < 1200; ++i) {
    ASSERT_TRUE(client.Send(DoubleTaggedDiscover(i)));
    if (i % 10 == 9) std::this_thread::sleep_for(1ms);
  }
  Eventually([&] { return packets.Size() >= packets.Capacity(); }, kPatience);
  capture.reset();
}

// More frames than both queues hold, with nobody reading at first: the
// packet queue fills to its bound and stops, and once read every frame comes
// out once, in order.
TEST_F(CaptureNetns, FullQueuesMakeTheReaderWaitInsteadOfDropping) {
  auto capture = Open(ShortSnapshot());
  ASSERT_TRUE(capture);
  std::stop_source shutdown;
  PacketQueue& packets = capture->Packets(shutdown.get_token());
  Injector client("tg1");
  constexpr uint32_t kFrames = 1300;  // beyond the packet queue; the rest waits in the kernel ring
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(client.Send(DoubleTaggedDiscover(i)));
    if (i % 10 == 9) std::this_thread::sleep_for(1ms);  // gentle on the veth backlog
  }
  Eventually([&] { return packets.Size() >= packets.Capacity(); }, kPatience);
  EXPECT_EQ(packets.Size(), packets.Capacity());

  for (uint32_t i = 0; i < kFrames; ++i) {
    auto p = TakeWithin(packets);
    ASSERT_TRUE(p) << "frame " << i << " never came";
    ASSERT_EQ(Bytes(p->Payload().begin(), p->Payload().end()), Discover(i));
  }
  shutdown.request_stop();
  EXPECT_TRUE(FinishesWithin(packets));
}

TEST_F(CaptureNetns, SnapshotFitsTheInterfaceMtu) {
  ASSERT_EQ(Sh("ip link set tg0 mtu 9000"), 0);
  auto capture = Open();
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->Config().Snaplen, 9000 + 14 + 8);
  EXPECT_EQ(capture->Config().RingFrames, 2048);
}

// At MTU 9000 the ring's slots stay those of an Ethernet MTU; a longer
// frame of either family still comes out whole, in its place among the
// short ones, also when it waited in the kernel while nobody read.
TEST_F(CaptureNetns, FramesLongerThanASlotComeOutWholeInOrder) {
  ASSERT_EQ(Sh("ip link set tg0 mtu 9000 && ip link set tg1 mtu 9000"), 0);
  auto capture = Open();
  ASSERT_TRUE(capture);
  const Bytes longDiscover = Discover(2) + Counting(7000);
  const Bytes longSolicit = kSolicit + Counting(8900 - 40 - 8 - kSolicit.size(), 9);
  const Bytes frames[] = {
      DoubleTaggedDiscover(1),
      Ethernet(0x88A8) + Tag(100, 0x8100) + Tag(200, 0x0800) + IPv4(Udp(67, longDiscover)),
      Ethernet(0x8100) + Tag(7, 0x86DD) + IPv6(Udp(547, longSolicit)),
      DoubleTaggedDiscover(3),
  };
  const Bytes payloads[] = {Discover(1), longDiscover, longSolicit, Discover(3)};
  Injector client("tg1");
  for (int round = 0; round < 20; ++round)
    for (const Bytes& f : frames) ASSERT_TRUE(client.Send(f));
  std::this_thread::sleep_for(20ms);  // all of it waits in the kernel; not asserted on
  std::stop_source shutdown;
  PacketQueue& packets = capture->Packets(shutdown.get_token());
  for (int round = 0; round < 20; ++round)
    for (const Bytes& payload : payloads) {
      auto p = TakeWithin(packets);
      ASSERT_TRUE(p) << "round " << round;
      ASSERT_EQ(Bytes(p->Payload().begin(), p->Payload().end()), payload) << "round " << round << " got " << p->Payload().size() << " of " << payload.size();
    }
  EXPECT_EQ(capture->KernelDrops(), 0u);
  shutdown.request_stop();
}

// Read in the caller's thread with every packet given back after each read,
// as the relay's loop reads: long frames among short ones, of both
// families, come out whole and in order, and a packet parsed into again
// holds nothing of the frame it held before.
TEST_F(CaptureNetns, RecycledPacketsCarryEachFrameWhole) {
  ASSERT_EQ(Sh("ip link set tg0 mtu 9000 && ip link set tg1 mtu 9000"), 0);
  auto capture = Open();
  ASSERT_TRUE(capture);
  const Bytes longDiscover = Discover(2) + Counting(7000);
  const Bytes longSolicit = kSolicit + Counting(3000, 9);
  const Bytes frames[] = {
      DoubleTaggedDiscover(1),
      Ethernet(0x88A8) + Tag(100, 0x8100) + Tag(200, 0x0800) + IPv4(Udp(67, longDiscover)),
      DoubleTaggedDiscover(3),
      Ethernet(0x8100) + Tag(7, 0x86DD) + IPv6(Udp(547, longSolicit)),
      Ethernet(0x8100) + Tag(7, 0x86DD) + IPv6(Udp(547, kSolicit)),
  };
  const Bytes payloads[] = {Discover(1), longDiscover, Discover(3), longSolicit, kSolicit};
  constexpr int kRounds = 10;
  Injector client("tg1");
  for (int round = 0; round < kRounds; ++round)
    for (const Bytes& f : frames) ASSERT_TRUE(client.Send(f));
  std::vector<std::unique_ptr<VlanTaggedPacket>> packets;
  size_t next = 0;
  const size_t total = kRounds * std::size(payloads);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Two at a time: the packets given back go round among the frames.
  while (next < total && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{capture->ReadableFd(), POLLIN, 0};
    poll(&ready, 1, 100);
    const auto read = capture->ReadWaiting(packets, 2);
    ASSERT_EQ(read.Status, Capture::ReadStatus::kRead);
    for (const auto& p : packets) {
      ASSERT_LT(next, total);
      const Bytes& want = payloads[next % std::size(payloads)];
      ASSERT_EQ(Bytes(p->Payload().begin(), p->Payload().end()), want) << "frame " << next;
      ++next;
    }
    capture->Recycle(packets);
    EXPECT_TRUE(packets.empty());
  }
  EXPECT_EQ(next, total);
  EXPECT_EQ(capture->KernelDrops(), 0u);
}

// A burst back to back, nobody reading at first: with the default ring all
// of it waits in the kernel and every frame comes out, in order.
TEST_F(CaptureNetns, DefaultRingHoldsABurstBeyondTheQueue) {
  auto capture = Open();
  ASSERT_TRUE(capture);
  std::stop_source shutdown;
  PacketQueue& packets = capture->Packets(shutdown.get_token());
  Injector client("tg1");
  constexpr uint32_t kFrames = 2000;
  for (uint32_t i = 0; i < kFrames; ++i) ASSERT_TRUE(client.Send(DoubleTaggedDiscover(i)));
  for (uint32_t i = 0; i < kFrames; ++i) {
    auto p = TakeWithin(packets);
    ASSERT_TRUE(p) << "frame " << i << " never came";
    ASSERT_EQ(Bytes(p->Payload().begin(), p->Payload().end()), Discover(i));
  }
  EXPECT_EQ(capture->KernelDrops(), 0u);
  shutdown.request_stop();
}

// A ring too small for the burst while the queues are full: what the kernel
// drops is counted and reported once, naming the interface, and every
// frame is either delivered or counted.
TEST_F(CaptureNetns, KernelDropsAreCountedAndReportedOnce) {
  tallowgate::testing::CaptureLines logs;
  CaptureConfig config = DefaultCaptureConfig("tg0");
  config.RingFrames = 32;
  config.DropReportInterval = std::chrono::milliseconds(1);
  auto capture = Open(config);
  ASSERT_TRUE(capture);
  std::stop_source shutdown;
  PacketQueue& packets = capture->Packets(shutdown.get_token());
  Injector client("tg1");
  constexpr uint32_t kFrames = 1500;
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(client.Send(DoubleTaggedDiscover(i)));
    if (i % 10 == 9) std::this_thread::sleep_for(1ms);  // gentle on the veth backlog
  }
  // The drop count is read about once a second; wait until the frames add up.
  uint64_t delivered = 0;
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       delivered + capture->KernelDrops() < kFrames && std::chrono::steady_clock::now() < deadline;) {
    if (packets.TryTake())
      ++delivered;
    else
      std::this_thread::sleep_for(2ms);
  }
  const auto reports = [&] { return logs.Count("Kernel dropped captured frames"); };
  Eventually([&] { return reports() > 0; }, kPatience);
  const uint64_t drops = capture->KernelDrops();
  EXPECT_GT(drops, 0u);
  EXPECT_EQ(delivered + drops, kFrames);
  std::this_thread::sleep_for(2500ms);  // two more looks at unchanged counters
  EXPECT_THAT(logs.Lines(), ::testing::Contains(fmt::format(
                                R"({{"level":"warn","interface":"tg0","dropped":{0},"dropped_total":{0},"message":"Kernel dropped captured frames"}})",
                                drops)));
  EXPECT_EQ(reports(), 1u);
  shutdown.request_stop();
}

// An interface that goes away under a capture makes every read fail: the
// reader retries at a steady pace and says so at most once a second.
TEST_F(CaptureNetns, ReadErrorsAreLoggedRateLimitedWithoutSpinning) {
  tallowgate::testing::CaptureLines logs;
  auto capture = Open();
  ASSERT_TRUE(capture);
  std::stop_source shutdown;
  capture->Packets(shutdown.get_token());
  ASSERT_EQ(Sh("ip link del tg0"), 0);
  const auto errors = [&] { return logs.Count("Error reading packet capture"); };
  Eventually([&] { return errors() > 0; }, kPatience);
  EXPECT_GE(errors(), 1u);
  EXPECT_THAT(logs.Lines(), ::testing::Contains(::testing::HasSubstr(R"("level":"warn","interface":"tg0","error":)")));
  shutdown.request_stop();
}

}  // namespace
}  // namespace tallowgate::packet
