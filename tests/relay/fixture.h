// Fakes and builders shared by the relay's tests: the DHCP paths run
// against recording stand-ins for the sockets, the captures and the kernel.
#pragma once

#include <map>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/customer_link.h"
#include "base/hwaddr.h"
#include "config/config.h"
#include "dhcpv6/message.h"
#include "packet/capture.h"
#include "packet/parse.h"
#include "relay/relay.h"
#include "support/log_capture.h"

namespace tallowgate::relay::testing {

// Writers for hand-built DHCPv6 messages (RFC 8415 section 21.1: a
// 16-bit code and length before each option's value, network order).
inline void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
inline void PutOption(std::vector<uint8_t>& b, uint16_t code, const std::vector<uint8_t>& value) {
  b.push_back(static_cast<uint8_t>(code >> 8));
  b.push_back(static_cast<uint8_t>(code));
  b.push_back(static_cast<uint8_t>(value.size() >> 8));
  b.push_back(static_cast<uint8_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}
inline void PutAddress(std::vector<uint8_t>& b, const char* text) {
  auto a = IPAddr::Parse(text)->As16();
  b.insert(b.end(), a.begin(), a.end());
}

// What happened, in order, across all fakes.
using Journal = std::vector<std::string>;

struct FakeSocket : DatagramSender {
  Journal* journal;
  std::vector<std::pair<std::vector<uint8_t>, UdpAddr>> sent;
  Status fail;  // returned instead of sending when set to an error
  explicit FakeSocket(Journal* j) : journal(j) {}
  std::set<std::string> unreachable;  // destinations whose sends fail
  int refuse = -1;                     // this send (counted from 0) fails
  int sends = 0;
  Status SendTo(std::span<const uint8_t> d, const UdpAddr& to) override {
    if (!fail) return fail;
    if (sends++ == refuse) return Fail(Error::FromErrno(ENOBUFS));
    if (unreachable.contains(to.IP.String())) return Fail(Error::FromErrno(ENETUNREACH));
    sent.emplace_back(std::vector<uint8_t>(d.begin(), d.end()), to);
    journal->push_back("send " + to.IP.String() + ":" + std::to_string(to.Port));
    return {};
  }
};

struct FakeCapture : packet::FrameSender {
  std::string name;
  Journal* journal;
  std::vector<std::vector<uint8_t>> frames;
  int refuse = -1;  // this send (counted from 0) fails
  int sends = 0;
  FakeCapture(std::string n, Journal* j) : name(std::move(n)), journal(j) {}
  Status SendPacket(std::span<const uint8_t> f) override {
    if (sends++ == refuse) return Fail(Error::FromErrno(ENOBUFS));
    frames.emplace_back(f.begin(), f.end());
    journal->push_back("frame " + name);
    return {};
  }
};

// The interface index the fake servers' datagrams arrive on.
inline constexpr int kUplinkIndex = 2;
// The index of every customer link the fake kernel routes through.
inline constexpr int kCustomerLinkIndex = 40;

// A downstream interface's frames, put in by the test.
struct FakeSource : PacketSource {
  PacketQueue queue{100};
  PacketQueue& Packets(std::stop_token) override { return queue; }
};

// Hands out the given datagrams, then waits for the stop like a socket.
struct FakeReceiver : DatagramReceiver {
  std::vector<std::pair<std::vector<uint8_t>, UdpAddr>> datagrams;
  Result<size_t> ReceiveFrom(std::span<uint8_t> buffer, UdpAddr* from, std::stop_token stop, bool* stopped) override;
};

struct FakeKernel : KernelRoutes {
  Journal* journal;
  std::map<std::string, std::string> roots;  // customer link -> root
  int failures = 0;                          // fail this many AddRoute calls first
  std::set<std::string> refused;             // destinations whose routes fail ("10.1.2.4")
  std::vector<size_t> batches;               // the routes of each AddRoutes call
  // The customer links AddRoute makes exist for DescribeLink from then on.
  bool madeLinksExist = false;
  explicit FakeKernel(Journal* j) : journal(j) {}
  std::vector<Result<int>> AddRoutes(std::span<const netlink::RouteRequest> requests) override {
    batches.push_back(requests.size());
    return KernelRoutes::AddRoutes(requests);
  }
  Result<int> AddRoute(const netlink::RouteRequest& q) override {
    journal->push_back("route " + q.Prefix.String() + "/" + std::to_string(q.PrefixLen) +
                       " gw=" + (q.Gateway ? q.Gateway->String() : "-") +
                       " src=" + (q.PreferredSource ? q.PreferredSource->String() : "-") + " tag=" +
                       std::to_string(q.Outer) + "." + std::to_string(q.Inner) + " parent=" + q.Parent +
                       " mtu=" + std::to_string(q.MTU.CustIfMTU) + "/" + std::to_string(q.MTU.CustClientIfMTU) +
                       (q.Protocol != netlink::kProtocolBoot ? " proto=" + std::to_string(q.Protocol) : "") +
                       (q.Expires ? " expires=" + std::to_string(*q.Expires) : ""));
    if (failures > 0 || refused.contains(q.Prefix.String())) {
      if (failures > 0) --failures;
      return Fail("kernel says no");
    }
    const std::string name = CustomerLinkName(q.Outer, q.Inner);
    auto link = customerLinks.find(name);
    if (link == customerLinks.end())
      link = customerLinks.emplace(name, std::pair(q.Parent, kCustomerLinkIndex + int(customerLinks.size()))).first;
    if (madeLinksExist) {
      parents.emplace(CustomerLinkName(q.Outer), q.Parent);
      if (q.Inner != 0) parents.emplace(name, CustomerLinkName(q.Outer));
    }
    routes[Destination(q.Prefix, q.PrefixLen)] = {q.Protocol, link->second.second};
    return link->second.second;
  }
  // Removes the route when it has the protocol and link asked for, as the
  // kernel does with an RTM_DELROUTE carrying both.
  Result<bool> RemoveRoute(const netlink::RouteRemoval& r) override {
    const std::string dst = Destination(r.Destination, r.PrefixLen);
    journal->push_back("unroute " + dst + " proto=" + std::to_string(r.Protocol) + " link=" +
                       std::to_string(r.OutputIndex));
    auto it = routes.find(dst);
    if (it == routes.end() || it->second != std::pair<uint8_t, int>(r.Protocol, r.OutputIndex)) return false;
    routes.erase(it);
    return true;
  }
  Result<std::optional<int>> CustomerLinkOn(uint16_t outer, uint16_t inner, std::string_view iface) override {
    auto it = customerLinks.find(CustomerLinkName(outer, inner));
    if (it == customerLinks.end() || it->second.first != iface) return std::optional<int>();
    return std::optional<int>(it->second.second);
  }
  Result<std::vector<netlink::KernelRoute>> RoutesOfProtocol(uint8_t protocol) override {
    std::vector<netlink::KernelRoute> out;
    for (const auto& [dst, route] : routes) {
      if (route.first != protocol) continue;
      const auto slash = dst.find('/');
      out.push_back({*IPAddr::Parse(dst.substr(0, slash)), std::stoi(dst.substr(slash + 1)), route.second,
                     route.first, std::nullopt});
    }
    return out;
  }
  static std::string Destination(const IPAddr& prefix, int len) {
    return prefix.Unmap().String() + "/" + std::to_string(len != 0 ? len : prefix.Unmap().Is4() ? 32 : 128);
  }
  // Customer links made by AddRoute: name -> (downstream interface, index).
  std::map<std::string, std::pair<std::string, int>> customerLinks;
  // Routes held: destination -> (protocol, link index).
  std::map<std::string, std::pair<uint8_t, int>> routes;
  Result<std::string> GetRootParentInterface(std::string_view name) override {
    auto it = roots.find(std::string(name));
    if (it == roots.end()) return Fail("interface " + std::string(name) + " not found");
    return it->second;
  }
  // ifindex -> the link's name and the names under it.
  std::map<int, std::vector<std::string>> stacks = {{kUplinkIndex, {"uplink0"}}};
  Result<std::vector<std::string>> LinkStack(int index) override {
    auto it = stacks.find(index);
    if (it == stacks.end()) return std::vector<std::string>{};
    return it->second;
  }
  // Existing links -> their parents, and the VLAN protocols of those that
  // are VLAN links.
  std::map<std::string, std::string> parents;
  std::map<std::string, uint16_t> protocols;
  Result<std::optional<LinkFacts>> DescribeLink(std::string_view name) override {
    auto it = parents.find(std::string(name));
    if (it == parents.end()) return std::optional<LinkFacts>();
    auto protocol = protocols.find(it->first);
    const uint16_t vlanProtocol = protocol == protocols.end() ? uint16_t{0} : protocol->second;
    return std::optional<LinkFacts>(LinkFacts{it->second, vlanProtocol});
  }
};

inline const HardwareAddr kClientMAC = {0x02, 0, 0, 0, 0, 0x01};

// A client frame: Ethernet from kClientMAC, the outer tag opened by
// outerEtherType (0x8100, the default configuration's, or 0x88a8), the
// inner one by 0x8100, IPv4 or IPv6, UDP to dstPort.
std::vector<uint8_t> ClientFrame(packet::VlanTag tag, bool ipv6, uint16_t dstPort, std::span<const uint8_t> payload,
                                 uint16_t outerEtherType = 0x8100);
std::unique_ptr<packet::VlanTaggedPacket> ClientPacket(packet::VlanTag tag, bool ipv6, uint16_t dstPort,
                                                       std::span<const uint8_t> payload,
                                                       uint16_t outerEtherType = 0x8100);

// The bytes of s.
std::vector<uint8_t> Bytes(std::string_view s);
// A DHCPv4 server reply of this type (option 53) to kClientMAC, yiaddr
// 10.1.2.3, giaddr 10.1.0.1, with a lease time and option 82 as the relay
// wrote it: this Circuit ID (no option 82 when empty), Remote ID 100.200.
std::vector<uint8_t> ServerReply(uint8_t type, uint16_t flags, std::string_view circuit);
// A DHCPv6 Relay-reply around inner for link-address 2001:db8:100::1 and
// peer fe80::1, with this Interface-ID (none when empty), and kClientMAC in
// a Client Link-Layer Address option when echoMAC.
std::vector<uint8_t> RelayReply(const dhcpv6::Message& inner, std::string_view interfaceId, bool echoMAC);

class RelayTest : public ::testing::Test {
 protected:
  RelayTest();
  // Builds cfg with these values of server_ip and server_ipv6, then r.
  void Build(std::string_view serverIP = "192.0.2.10", std::string_view serverIPv6 = "2001:db8:ffff::10");
  // Builds r (and its counters) afresh from cfg and the fakes (after a
  // test changed cfg).
  void Rebuild();
  std::vector<std::string> Logs() const { return logs.Lines(); }

  Journal journal;
  config::Config cfg;
  config::GiaddrTable v4, v6;
  FakeSocket socketV4{&journal}, socketV6{&journal};
  FakeReceiver receiverV4, receiverV6;
  FakeCapture eth0{"eth0", &journal}, eth1{"eth1", &journal};
  FakeSource eth0Source, eth1Source;
  FakeKernel kernel{&journal};
  ::tallowgate::testing::CaptureLines logs;
  std::chrono::steady_clock::time_point now;  // the relay's clock (rate limit, route deadlines)
  RoutePolicy routes;                         // how r keeps its routes
  RouteStateFile* state = nullptr;            // where r records them
  std::chrono::system_clock::time_point wallNow{std::chrono::seconds(1767225600)};  // r's wall clock
  std::unique_ptr<metrics::Counters> counters;
  std::unique_ptr<Relay> r;
};

}  // namespace tallowgate::relay::testing
