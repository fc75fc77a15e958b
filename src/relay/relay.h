// The relay and its event loop.
//
// Every parsed client frame from every downstream interface and every
// datagram from the two DHCP servers passes through RunLoop, on one thread,
// one message at a time: the four DHCP paths never run concurrently and
// share no locks. A Relay is built once by start-up from its ports (the
// server sockets, the captures, the kernel) and used by that one thread
// afterwards; it borrows everything it is given, so all of it must outlive
// the Relay.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer_pool.h"
#include "base/error.h"
#include "base/queue.h"
#include "config/config.h"
#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"
#include "log/ratelimit.h"
#include "metrics/counters.h"
#include "packet/capture.h"
#include "packet/parse.h"
#include "relay/kernel.h"
#include "relay/route_book.h"
#include "relay/route_state_file.h"
#include "relay/route_state_writer.h"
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
  // The capture behind the stream, when the loop may read it in its own
  // thread (Capture::ReadWaiting) instead of calling Packets; nullptr (this
  // default) for any other source.
  virtual packet::Capture* DirectCapture() { return nullptr; }
};

// One downstream interface as the relay uses it: client frames come from
// Frames, reply frames for its customers leave through Replies.
struct DownstreamPort {
  std::string Name;
  PacketSource& Frames;
  packet::FrameSender& Replies;
};

// The socket of one server family, both halves: the client paths send
// through Sender, the loop's reader task reads Receiver.
struct ServerPort {
  DatagramSender& Sender;
  DatagramReceiver& Receiver;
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

// How the relay keeps the routes it installs.
struct RoutePolicy {
  uint8_t Protocol = netlink::kProtocolBoot;  // of every route it installs
  // Routes follow their leases: a DHCPv4 route is removed at the end of
  // its lease plus Grace, a DHCPv6 route carries that end to the kernel,
  // and a client's RELEASE or DECLINE removes its route. Without it no
  // route is ever removed.
  bool Expire = false;
  std::chrono::seconds Grace{60};
};

// Everything the relay talks through, handed in at construction and
// borrowed for its lifetime.
struct RelayPorts {
  // The configured downstream interfaces in order (a frame's interface
  // index is its position here); when a name is given twice, replies leave
  // through the later port.
  std::vector<DownstreamPort> Downstream{};
  // The servers are config.ServerIPs port 67 and config.ServerIPv6s port
  // 547: every client message goes to each, a reply is taken from any.
  ServerPort ServerV4;
  ServerPort ServerV6;
  KernelRoutes& Kernel;
  // Sized for the same interfaces and servers (metrics::Counters).
  metrics::Counters& Counters;
  // Paces the rate limit of input-triggered warnings and tells the routes'
  // deadlines (steady clock when empty).
  log::EventLimiter::Clock Clock = {};
  RoutePolicy Routes = {};
  // Where the routes are recorded (with Expire); none: not recorded.
  RouteStateFile* State = nullptr;
  // The wall clock of the recorded deadlines (the system clock when empty).
  std::function<std::chrono::system_clock::time_point()> WallClock = {};
};

// What a restore at start-up did (Relay::RestoreRoutes).
struct RestoreCounts {
  int64_t Restored = 0;  // recorded, unexpired, installed again
  int64_t Expired = 0;   // recorded, past their deadline: dropped
  int64_t Swept = 0;     // in the kernel with the relay's protocol, not recorded: removed
  int64_t Failed = 0;    // recorded, unexpired, not installed: kept for the next start
};

class Relay {
 public:
  // Messages taken from one source (a downstream interface, the server
  // replies) before the loop turns to the next.
  static constexpr size_t kTurnBatch = 32;
  static constexpr size_t kServerQueueCapacity = 100;
  static constexpr size_t kReceiveBufferSize = 4096;
  // At most one warning per downstream interface this often about client
  // frames whose outer tag is not the configured one.
  static constexpr std::chrono::seconds kOuterTagWarningInterval{60};

  Relay(const config::Config& config, const config::GiaddrTable& giaddrV4, const config::GiaddrTable& giaddrV6,
        RelayPorts ports);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Runs until stop is requested, then returns success; handler errors
  // are logged and never end it. Each downstream interface and the server
  // replies take turns, at most kTurnBatch messages per turn, each source
  // in arrival order. Captures and server sockets that offer a descriptor
  // are read by this thread itself, waiting on all of them at once (and on
  // the link notifications; WaitSet); other sources have a reader thread
  // that hands its messages to this thread directly. The client messages relayed in an interface's turn leave
  // together at the end of it (SendForwards). Elements still queued at stop
  // are dropped. The loop tells service it is alive at least every
  // AliveInterval, idle or busy, from the loop's own thread: a stuck loop
  // falls silent. Input-triggered warnings the rate limit held back are
  // counted in a line of their own once their interval ends
  // (log::EventLimiter::ReportHeldBack), from the loop's thread too.
  Status RunLoop(std::stop_token stop, ServiceNotifier& service = NoServiceNotifier());

  // The loop's two dispatch steps, callable without the loop's threads.
  // A client frame from the downstream port at ifaceIndex: port 547 goes to
  // the DHCPv6 path, everything else to the DHCPv4 path. The relayed
  // message has reached the servers' sockets when it returns. (The loop
  // sends the messages of a whole turn together instead.)
  Status HandleClientPacket(const packet::VlanTaggedPacket& pkt, int ifaceIndex);
  // A server datagram, by the socket it came from: HandleServerReplies
  // with a turn of one.
  Status HandleServerReply(std::span<const uint8_t> data, const UdpAddr& from, bool isV6);
  // One datagram of a turn's server replies (HandleServerReplies).
  struct ServerDatagram {
    std::span<const uint8_t> Data;
    const UdpAddr* From = nullptr;  // never null
    bool IsV6 = false;
  };
  using ReplyFailure = std::function<void(const Error& error, bool isV6)>;
  // The server replies of one turn of the loop, each as HandleServerReply
  // handles it, with the routes of all of them handed to the kernel
  // together: every reply is checked first (its debug and info events,
  // drops and the checks of its customer links, in arrival order), then
  // the turn's routes go to the kernel in one KernelRoutes::AddRoutes, then
  // each reply's path goes on in arrival order (its routes' outcomes, book
  // and counters, the reply frame). A reply whose routes may make customer
  // links (one of its links does not exist yet) is taken to its end, with
  // the replies before it, before the next is checked, so that the next
  // one's check sees those links. onFailure gets what HandleServerReply
  // would return for a reply that fails.
  void HandleServerReplies(std::span<const ServerDatagram> replies, const ReplyFailure& onFailure);

  // The loop's timer: when the relay next has work of its own (a route's
  // deadline, or, without the writer thread, recorded changes to write
  // about a second after the first of them), none while nothing waits, so
  // an idle relay sleeps until then and no longer. RunTimers does what is due by the relay's clock.
  std::optional<std::chrono::steady_clock::time_point> NextTimer() const;
  void RunTimers();
  // Writes the recorded changes now (the loop's way out calls it), after
  // stopping the writer thread when one runs. A failure is logged (rate
  // limited) and counted; the changes stay pending.
  void FlushRouteState();
  // With a state file: from here on a thread of the relay's own writes the
  // recorded changes about a second after the first of them (a failure
  // logged and counted as FlushRouteState's, and tried again a second
  // later), so the disk's sync never holds up the loop; NextTimer no
  // longer includes those writes. It stops (the changes pending written)
  // at FlushRouteState or with the relay. Without this call the loop's
  // timer writes them (RunTimers). Fails when the system refuses the
  // thread; the loop's timer keeps the writes then.
  Status StartRouteStateWriter();

  // Start-up, before the loop: every route of loaded (the state file's
  // records) whose deadline has not passed is installed again as the reply
  // paths install it (customer links found or made, and brought up; an
  // IPv6 route with what is left of its lifetime) and held with its
  // deadline; the expired ones are dropped from the file. Then the sweep:
  // every route in the kernel with the relay's protocol that the file does
  // not hold is removed (never one of another protocol). A route that
  // cannot be installed is logged (rate limited) and kept in the file.
  // The file is written once at the end (clean, when it was damaged).
  RestoreCounts RestoreRoutes(const LoadedRoutes& loaded);
  // The routes the relay installed and has not taken away (with Expire).
  const RouteBook& Routes() const { return routes_; }

  // Whether a datagram on a server socket speaks for a server: its sender
  // must be a configured server (any unicast sender when server_ipv6 is a
  // multicast address), and it must have come in on an interface that is
  // neither a downstream interface nor a link on top of one: a customer
  // holding a lease can forge the server's source address, but only
  // through its own link. Refusals on the customer side are logged (warn,
  // rate limited) with the sender and the interface. Public so that the
  // reason can be checked and counted. With several servers, any of them
  // may answer; *serverIndex (when given) is then the position of the one
  // that did.
  ReplyRefusal CheckReplySource(const UdpAddr& from, bool isV6, size_t* serverIndex = nullptr);

 private:
  // A client message on its way to the servers.
  struct Forward {
    std::vector<uint8_t> Message;
    packet::VlanTag Tag;
    // For the debug event once a server has it; empty when those are off.
    std::string DebugVlan;
    std::string DebugAddr;
  };
  using ForwardFailure = std::function<void(const packet::VlanTag& tag, const Error& error)>;

  // As HandleClientPacket, but the relayed message waits in the queue of
  // forwards until SendForwards.
  Status HandleClient(const packet::VlanTaggedPacket& pkt, int ifaceIndex);
  Status HandleDHCPv4Client(const packet::VlanTaggedPacket& pkt, int ifaceIndex, config::CustomerVlan outerVlan);
  // A server reply between its checks and its routes.
  struct ReplyPlan {
    // How many routes the reply asks for: the last RouteCount of the turn's
    // routes (turnRoutes_, where the plan put them), in the order its path
    // takes them.
    size_t RouteCount = 0;
    // Some of the customer links of the routes do not exist yet: the
    // routes may make them.
    bool MayMakeLinks = false;
    // The rest of the reply's path, given its routes as the turn holds
    // them and their results (one each, in order); empty when the reply ends at
    // its checks.
    std::move_only_function<Status(std::span<const netlink::RouteRequest> routes, std::span<Result<int>> installed)>
        Finish;
  };
  // The first half of a server reply's path, up to its routes.
  Result<ReplyPlan> PlanServerReply(std::span<const uint8_t> data, const UdpAddr& from, bool isV6);
  Result<ReplyPlan> PlanDHCPv4Server(std::span<const uint8_t> data, const UdpAddr& from);
  // A DHCPv4 reply between its plan and its finish. Kept in storage of the
  // turn (turnDHCPv4_), reused from turn to turn, so that the plan's Finish
  // holds no more than its place there and costs no allocation.
  struct DHCPv4Reply {
    dhcpv4::ReplyView Msg;
    packet::VlanTag Tag;
    std::string Vlan, Iface;
    std::optional<dhcpv4::AckDigest> Ack;
  };
  // The rest of its path, as its plan's Finish: the route's outcome
  // counted and recorded, the frame to the client built and gathered.
  Status FinishDHCPv4Server(const DHCPv4Reply& reply, std::span<const netlink::RouteRequest> routes,
                            std::span<Result<int>> installed);
  Status HandleDHCPv6Client(const packet::VlanTaggedPacket& pkt, int ifaceIndex, config::CustomerVlan outerVlan);
  Result<ReplyPlan> PlanDHCPv6Server(std::span<const uint8_t> data, const UdpAddr& from);

  // The downstream interface of a reply: the one named in its circuit-ID
  // text, else the root of the customer link, else the first configured
  // interface (with a debug event).
  std::string ChooseDownstreamIface(const std::string& named, const std::string& customerIface,
                                    const std::string& vlanText);
  // Whether iface, the downstream interface a reply names or implies, is
  // one of downstream_interfaces; warns (rate limited) when it is not.
  bool AcceptDownstreamIface(const std::string& iface, const std::string& vlanText);
  // Whether the customer links of tag that already exist are this
  // interface's: custs.O directly on iface, custs.O.I on custs.O. Link
  // names carry the VLAN pair but not the downstream interface, so
  // another interface's customer of the same VLANs meets them too; then
  // nothing may be routed through them (error event naming the link, its
  // parent and the reply's interface). With outer_vlan_protocol set, a
  // custs.O that is a VLAN link of the other protocol is refused the same
  // way (error event naming the link, its protocol and the configured
  // one): the kernel would never hand it the customers' frames.
  // *allExist (when given) tells whether every one of the links exists
  // already.
  bool CustomerLinksBelongTo(const packet::VlanTag& tag, const std::string& iface, bool* allExist = nullptr);
  // Warns (rate limited per interface) when a client frame's outer tag is
  // not outer_vlan_protocol's (802.1Q when not set): the frame is relayed
  // all the same, but replies and customer links would carry the other
  // tag.
  void CheckOuterTag(const packet::VlanTaggedPacket& pkt, int ifaceIndex);
  // After a route was installed through linkIndex: its entry in the book,
  // with the end of lifetime plus grace (none: without end).
  void RouteInstalled(const netlink::RouteRequest& request, int linkIndex,
                      std::optional<std::chrono::seconds> lifetime);
  // A client gave prefix back through a message relayed from tag on iface:
  // the route goes when it is the relay's and runs through that customer's
  // own link on iface.
  void ReleaseRoute(const IPAddr& prefix, int prefixLen, const packet::VlanTag& tag, const std::string& iface);
  // A route past its deadline: an IPv4 route is taken from the kernel when
  // it is still the relay's; the kernel ends an IPv6 route itself.
  void ExpireRoute(const HeldRoute& route);
  // Holds the route installed for request through linkIndex in the book
  // and the state file, and the gauge with it.
  void Hold(const netlink::RouteRequest& request, int linkIndex,
            std::optional<std::chrono::steady_clock::time_point> deadline);
  // Forgets the destination in the book and the state file.
  void Forget(const IPAddr& prefix, int prefixLen);
  // After a Put or Remove on the state file: the writer is told, or the
  // loop's timer set, when changes wait.
  void RouteStateChanged();
  void RouteStateWriteFailed(const Error& err);
  void CountHeld();
  std::chrono::system_clock::time_point WallNow() const;
  std::chrono::steady_clock::time_point Now() const;
  // Counts a client frame that is not relayed and passes its status on.
  Status NotRelayed(metrics::Family family, metrics::NotRelayed reason, Status status);
  // The debug event of a parsed client request. Every frame passes here,
  // so texts are made only when debug events are written: returns the
  // VLAN text for the path's later debug events, empty when they are off.
  std::string LogClientRequest(const packet::VlanTaggedPacket& pkt, const std::string& iface,
                               std::string (*typeName)(uint8_t), uint8_t type, std::string_view message);
  // Gathers a built reply frame for the port of iface: it leaves with the
  // others of its turn (SendGatheredFrames, once HandleServerReplies has
  // finished every reply), then sent runs (the reply's path after its
  // frame left). A missing port fails at once.
  Status SendReplyFrame(const std::string& iface, std::vector<uint8_t> frame, metrics::Family family,
                        std::move_only_function<void()> sent);
  // Sends the gathered frames in their order, the consecutive ones of one
  // port in one FrameSender::SendPackets, each with its own outcome: sent
  // runs, or onFailure gets SendReplyFrame's error.
  void SendGatheredFrames(const ReplyFailure& onFailure);
  // Queues one client message for every server of the family. debugVlan
  // is LogClientRequest's text; addr (the giaddr or link address) is made
  // a text only when that is not empty.
  void ForwardToServers(std::vector<uint8_t>&& message, metrics::Family family, const packet::VlanTag& tag,
                        std::string&& debugVlan, const IPAddr& addr);
  // Sends the queued messages, the same bytes to every server of their
  // family: one SendBatch per server, so a turn of the loop costs a system
  // call per server rather than per message. A single server's failure is
  // the message's: onFailure gets "forwarding to server: %w" and its tag.
  // With several, each failure is logged (warn) and the others are still
  // sent to; the message fails only when no server took it.
  void SendForwards(const ForwardFailure& onFailure);
  void SendForwards(metrics::Family family, std::vector<Forward>& pending, const ForwardFailure& onFailure);
  // CheckReplySource, counted: the position of the server that spoke when
  // the datagram is accepted, nothing when it is refused.
  std::optional<size_t> AcceptReply(const UdpAddr& from, metrics::Family family);

  const config::Config& config_;
  const config::GiaddrTable& giaddrV4_;
  const config::GiaddrTable& giaddrV6_;
  const std::vector<DownstreamPort> downstream_;
  const std::map<std::string, std::reference_wrapper<packet::FrameSender>, std::less<>> replySenders_;
  const ServerPort serverV4_;
  const ServerPort serverV6_;
  const std::vector<UdpAddr> serverAddrsV4_;
  const std::vector<UdpAddr> serverAddrsV6_;
  KernelRoutes& kernel_;
  metrics::Counters& counters_;
  // Client messages handled but not yet sent, by family; the storage is
  // reused from one turn of the loop to the next.
  std::vector<Forward> forwardsV4_, forwardsV6_;
  std::vector<OutgoingDatagram> outgoing_;
  // A reply frame waiting for the end of its turn (SendReplyFrame).
  struct GatheredFrame {
    packet::FrameSender* Sender;
    std::string Iface;
    std::vector<uint8_t> Frame;
    metrics::Family Family;
    std::move_only_function<void()> Sent;
  };
  std::vector<GatheredFrame> gathered_;
  // SendGatheredFrames' frames of one port and their outcomes; reused from
  // turn to turn.
  std::vector<std::span<const uint8_t>> gatheredFrames_;
  std::vector<Status> sendOutcomes_;
  // A turn's server replies between their checks and the end of their
  // path, and their routes (HandleServerReplies).
  struct PendingReply {
    ReplyPlan Plan;
    bool IsV6;
  };
  std::vector<PendingReply> pendingReplies_;
  std::vector<DHCPv4Reply> turnDHCPv4_;  // the DHCPv4 ones among them
  std::vector<netlink::RouteRequest> turnRoutes_;
  std::vector<Result<int>> turnInstalled_;  // the kernel's answers to turnRoutes_
  // SendForwards' record of each message: whether a server took it, else
  // the last server's error.
  std::vector<std::optional<Error>> forwardFailed_;
  std::vector<bool> forwardTaken_;
  // A DHCPv4 reply's message as its client gets it, while its frame is
  // built; reused from reply to reply.
  std::vector<uint8_t> replyPayload_;
  // Buffers of relayed messages (SendForwards gives them back once sent)
  // and of reply frames (given back once sent or dropped): the busy paths
  // allocate nothing once the buffers have grown to their messages.
  BufferPool messageBuffers_{2 * kTurnBatch};
  BufferPool frameBuffers_{kTurnBatch};
  const log::EventLimiter::Clock clock_;
  const RoutePolicy policy_;
  RouteStateFile* const state_;  // none: routes not recorded
  const std::function<std::chrono::system_clock::time_point()> wallClock_;
  RouteBook routes_;
  // When the recorded changes are written next; none while nothing waits.
  std::optional<std::chrono::steady_clock::time_point> flushAt_;
  // Warnings and errors that client frames and server datagrams trigger
  // pass through here, so a flood of hostile input cannot flood the log.
  log::EventLimiter limits_;
  // One per downstream interface: each interface reports its own outer tag.
  std::vector<std::unique_ptr<log::EventLimiter>> outerTagLimits_;
  // Reports its failures through counters_ and limits_, so it stops (last)
  // before they go.
  std::unique_ptr<RouteStateWriter> writer_;
};

}  // namespace tallowgate::relay
