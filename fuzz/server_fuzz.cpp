// Fuzz target for the whole server-to-client path: one datagram from a
// server through the sender and ingress checks, relay-info reading, the
// link and route decisions and reply frame building, against a fake kernel
// and fake captures. The first byte chooses the family and what the fakes
// say; the rest is the datagram. See fuzz/README.md.
//
// Beyond "never crashes": routes and frames only ever go to a configured
// downstream interface, no route is ever installed to 0.0.0.0, nothing is
// routed or sent for a reply that came in on the customer side, and every
// frame sent parses back as a tagged UDP frame to the client port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "packet/parse.h"
#include "relay/relay.h"

namespace {

using namespace tallowgate;

// server_ipv6 unicast, or the multicast default that admits any server.
const config::Config& Config(bool multicastServer) {
  static const auto parse = [](const char* serverIPv6) {
    return *config::Parse(std::string("server_ip: 192.0.2.10\nserver_ipv6: ") + serverIPv6 +
                          "\nmac: 02:00:5e:00:00:aa\nsite_id: site1\n"
                          "downstream_interfaces: [eth0, eth1]\ngiaddr_map: {10.1.0.1: [custs.100]}\n"
                          "giaddr_map_v6: {2001:db8:100::1: [custs.100]}\n");
  };
  static const config::Config unicast = parse("2001:db8:ffff::10"), multicast = parse("ff02::1:2");
  return multicastServer ? multicast : unicast;
}

bool Downstream(std::string_view name) { return name == "eth0" || name == "eth1"; }

struct Kernel : relay::KernelRoutes {
  bool failRoutes = false, foreignLinks = false;
  int routes = 0;
  Status AddRoute(const IPAddr& address, int, const IPAddr&, const IPAddr&, uint16_t, uint16_t,
                  std::string_view parent, const netlink::MTUConfig&) override {
    if (!Downstream(parent) || !address.IsValid() || address.Unmap() == IPAddr::V4(0, 0, 0, 0)) std::abort();
    ++routes;
    if (failRoutes) return Fail("refused");
    return {};
  }
  Result<std::string> GetRootParentInterface(std::string_view name) override {
    if (name == "custs.100" || name == "custs.100.200") return std::string(foreignLinks ? "uplink0" : "eth1");
    return Fail("not found");
  }
  Result<std::vector<std::string>> LinkStack(int index) override {
    switch (index) {
      case 2: return std::vector<std::string>{"uplink0"};
      case 3: return std::vector<std::string>{"eth1"};
      case 4: return std::vector<std::string>{"custs.100", "eth1"};
      case 5: return Fail("netlink failed");
      default: return std::vector<std::string>{};
    }
  }
  Result<std::optional<relay::LinkFacts>> DescribeLink(std::string_view name) override {
    if (name == "custs.100") return relay::LinkFacts{foreignLinks ? "eth0" : "eth1", 0x8100};
    if (name == "custs.100.200") return relay::LinkFacts{"custs.100", 0x8100};
    return std::optional<relay::LinkFacts>();
  }
};

struct Capture : packet::FrameSender {
  int frames = 0;
  Status SendPacket(std::span<const uint8_t> frame) override {
    auto parsed = packet::ParseVlanTaggedUDP(std::vector<uint8_t>(frame.begin(), frame.end()));
    if (!parsed) std::abort();
    const uint16_t port = (*parsed)->DstPort();
    if (port != packet::DHCPv4ClientPort && port != packet::DHCPv6ClientPort) std::abort();
    ++frames;
    return {};
  }
};

// The ports the server-to-client path never touches.
struct Idle : relay::PacketSource, relay::DatagramSender, relay::DatagramReceiver {
  relay::PacketQueue queue{1};
  relay::PacketQueue& Packets(std::stop_token) override { return queue; }
  Status SendTo(std::span<const uint8_t>, const relay::UdpAddr&) override { std::abort(); }
  Result<size_t> ReceiveFrom(std::span<uint8_t>, relay::UdpAddr*, std::stop_token, bool*) override { std::abort(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // TALLOWGATE_FUZZ_LOG=1 shows what the relay made of an input.
  static const bool verbose = std::getenv("TALLOWGATE_FUZZ_LOG") != nullptr;
  log::SetMinLevel(verbose ? log::Level::kTrace : log::Level::kDisabled);
  const uint8_t choice = data[0];
  const bool isV6 = choice & 1;
  const int ingress = 2 + ((choice >> 1) & 7);  // 2 uplink, 3 eth1, 4 custs.100, 5 failing, others unknown
  static const config::GiaddrTable v4 = *Config(false).GiaddrIndex(), v6 = *Config(false).GiaddrIndexV6();

  Kernel kernel;
  kernel.failRoutes = choice & 0x10;
  kernel.foreignLinks = choice & 0x20;
  Capture eth0, eth1;
  Idle idle;
  const config::Config& cfg = Config(choice & 0x40);
  metrics::Counters counters(cfg.DownstreamInterfaces, cfg.ServerIPs, cfg.ServerIPv6s);
  relay::Relay r(cfg, v4, v6, {{"eth0", idle, eth0}, {"eth1", idle, eth1}}, {idle, idle}, {idle, idle}, kernel,
                 counters);
  const relay::UdpAddr from{isV6 ? *IPAddr::Parse(choice & 0x80 ? "fe80::5" : "2001:db8:ffff::10")
                                 : IPAddr::V4(192, 0, 2, 10),
                            static_cast<uint16_t>(isV6 ? 547 : 67), ingress};

  (void)r.HandleServerReply(std::span<const uint8_t>(data + 1, size - 1), from, isV6);
  if (ingress != 2 && (kernel.routes > 0 || eth0.frames + eth1.frames > 0)) std::abort();
  return 0;
}
