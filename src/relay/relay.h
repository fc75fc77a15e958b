// The relay record and its event loop.
//
// Every parsed client frame from every downstream interface and every
// datagram from the two DHCP servers passes through runLoop, on one thread,
// one message at a time: the four DHCP paths never run concurrently and
// share no locks. The record is built once by start-up and only read
// afterwards; it borrows everything it refers to.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "config/config.h"
#include "log/ratelimit.h"
#include "packet/capture.h"
#include "packet/parse.h"
#include "relay/kernel.h"
#include "relay/service.h"
#include "relay/udp.h"

namespace tallowgate::relay {

using PacketQueue = BoundedQueue<std::unique_ptr<packet::VlanTaggedPacket>>;

// A downstream interface's stream of parsed client frames (a Capture).
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  // Starts reading; the queue is closed when reading ends. Called once.
  virtual PacketQueue& Packets(std::stop_token stop) = 0;
};

// Element of the client queue. The packet's ownership travels with it.
struct clientPacket {
  std::unique_ptr<packet::VlanTaggedPacket> pkt;
  int iface = 0;  // capture index = position in downstream_interfaces
};

// Element of the server queue: a private copy of one datagram.
struct serverReply {
  std::vector<uint8_t> data;
  UdpAddr from;
  bool isV6 = false;
};

// A server-facing socket as the loop's reader tasks use it.
class DatagramReceiver {
 public:
  virtual ~DatagramReceiver() = default;
  virtual Result<size_t> ReceiveFrom(std::span<uint8_t> buffer, UdpAddr* from, std::stop_token stop,
                                     bool* stopped) = 0;
};

// Why a datagram on a server socket is not taken as a server's reply
// (kAccepted when it is). One decision, so it can be counted by reason.
enum class ReplyRefusal {
  kAccepted,
  kNotAServer,      // the sender is not a configured server
  kCustomerSide,    // it came in on a downstream interface or a link on one
  kIngressUnknown,  // the interface it came in on cannot be established
};
std::string_view ReplyRefusalName(ReplyRefusal reason);

class relay {
 public:
  static constexpr size_t kClientQueueCapacity = 100;
  static constexpr size_t kServerQueueCapacity = 100;
  static constexpr size_t kReceiveBufferSize = 4096;

  // clock paces the rate limit of input-triggered warnings (steady clock
  // when empty).
  relay(const config::Config& config, const config::GiaddrTable& giaddrV4, const config::GiaddrTable& giaddrV6,
        log::EventLimiter::Clock clock = {})
      : cfg(config), giaddrIndex(giaddrV4), giaddrIndexV6(giaddrV6), limits(std::chrono::seconds(1), std::move(clock)) {}

  const config::Config& cfg;
  const config::GiaddrTable& giaddrIndex;
  const config::GiaddrTable& giaddrIndexV6;
  // One per downstream interface, in list order (may be empty in tests
  // that drive the handlers directly).
  std::vector<PacketSource*> captures;
  // Reply frames leave through the capture of their downstream interface.
  std::map<std::string, packet::FrameSender*, std::less<>> capturesByName;
  DatagramSender* socketV4 = nullptr;
  DatagramSender* socketV6 = nullptr;
  DatagramReceiver* readerV4 = nullptr;  // the receiving side of socketV4
  DatagramReceiver* readerV6 = nullptr;
  UdpAddr serverAddrV4;
  UdpAddr serverAddrV6;
  KernelRoutes* kernel = nullptr;
  // Warnings and errors that client frames and server datagrams trigger
  // pass through here, so a flood of hostile input cannot flood the log.
  log::EventLimiter limits;

  // Runs until stop is requested, then returns success; handler errors
  // are logged and never end it. Elements still queued are dropped. The
  // loop tells service it is alive at least every AliveInterval, idle or
  // busy, from the loop's own thread: a stuck loop falls silent.
  Status runLoop(std::stop_token stop, ServiceNotifier& service = NoServiceNotifier());

  // Dispatch of one client frame: port 547 goes to the DHCPv6 path,
  // everything else to the DHCPv4 path.
  Status handleClientPacket(const packet::VlanTaggedPacket& pkt, int ifaceIdx);
  // Dispatch of one server datagram by the socket it came from.
  Status handleServerReply(std::span<const uint8_t> data, const UdpAddr& from, bool isV6);

  Status handleDHCPv4Client(const packet::VlanTaggedPacket& pkt, int ifaceIdx, config::CustomerVlan outerVlan);
  Status handleDHCPv4Server(std::span<const uint8_t> data, const UdpAddr& from);
  Status handleDHCPv6Client(const packet::VlanTaggedPacket& pkt, int ifaceIdx, config::CustomerVlan outerVlan);
  Status handleDHCPv6Server(std::span<const uint8_t> data, const UdpAddr& from);

  // Whether a datagram on a server socket speaks for a server: its sender
  // must be a configured server (any unicast sender when server_ipv6 is a
  // multicast address), and it must have come in on an interface that is
  // neither a downstream interface nor a link on top of one: a customer
  // holding a lease can forge the server's source address, but only
  // through its own link. Refusals on the customer side are logged (warn,
  // rate limited) with the sender and the interface.
  ReplyRefusal checkReplySource(const UdpAddr& from, bool isV6);

  // The physical interface under the customer link of that name.
  Result<std::string> getDownstreamIfaceForVlan(std::string_view vlanIfaceName);

 private:
  // The downstream interface of a reply: the one named in its circuit-ID
  // text, else the root of the customer link, else the first configured
  // interface (with a debug event).
  std::string chooseDownstreamIface(const std::string& named, const std::string& customerIface,
                                    const std::string& vlanText);
  // Whether iface, the downstream interface a reply names or implies, is
  // one of downstream_interfaces; warns (rate limited) when it is not.
  bool acceptDownstreamIface(const std::string& iface, const std::string& vlanText);
  // Whether the customer links of tag that already exist are this
  // interface's: custs.O directly on iface, custs.O.I on custs.O. Link
  // names carry the VLAN pair but not the downstream interface, so
  // another interface's customer of the same VLANs meets them too; then
  // nothing may be routed through them (error event naming the link, its
  // parent and the reply's interface).
  bool customerLinksBelongTo(const packet::VlanTag& tag, const std::string& iface);
  // Sends a built reply frame through the capture of iface.
  Status sendReplyFrame(const std::string& iface, std::span<const uint8_t> frame);
};

}  // namespace tallowgate::relay
