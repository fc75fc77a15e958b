// The relay's construction and what the server paths share: the choice of
// a reply's downstream interface and the frame's way out.
#include "relay/relay.h"

#include <fmt/format.h>

#include "base/customer_link.h"
#include "base/hwaddr.h"
#include "base/quote.h"
#include "base/vlan_protocol.h"
#include "log/log.h"
#include "packet/vlan.h"

namespace tallowgate::relay {
namespace {

std::map<std::string, std::reference_wrapper<packet::FrameSender>, std::less<>> ByName(
    const std::vector<DownstreamPort>& downstream) {
  std::map<std::string, std::reference_wrapper<packet::FrameSender>, std::less<>> senders;
  for (const DownstreamPort& port : downstream) senders.insert_or_assign(port.Name, std::ref(port.Replies));
  return senders;
}

std::vector<std::unique_ptr<log::EventLimiter>> LimitersFor(size_t interfaces, std::chrono::seconds interval,
                                                             const log::EventLimiter::Clock& clock) {
  std::vector<std::unique_ptr<log::EventLimiter>> limiters;
  for (size_t i = 0; i < interfaces; ++i) limiters.push_back(std::make_unique<log::EventLimiter>(interval, clock));
  return limiters;
}

std::vector<UdpAddr> Destinations(const std::vector<IPAddr>& servers, uint16_t port) {
  std::vector<UdpAddr> out;
  for (const IPAddr& server : servers) out.push_back({server, port});
  return out;
}

}  // namespace

Relay::Relay(const config::Config& config, const config::GiaddrTable& giaddrV4, const config::GiaddrTable& giaddrV6,
             RelayPorts ports)
    : config_(config),
      giaddrV4_(giaddrV4),
      giaddrV6_(giaddrV6),
      downstream_(std::move(ports.Downstream)),
      replySenders_(ByName(downstream_)),
      serverV4_(ports.ServerV4),
      serverV6_(ports.ServerV6),
      serverAddrsV4_(Destinations(config.ServerIPs, packet::DHCPv4ServerPort)),
      serverAddrsV6_(Destinations(config.ServerIPv6s, packet::DHCPv6ServerPort)),
      kernel_(ports.Kernel),
      counters_(ports.Counters),
      clock_(ports.Clock),
      policy_(ports.Routes),
      state_(ports.State),
      wallClock_(std::move(ports.WallClock)),
      limits_(std::chrono::seconds(1), clock_),
      outerTagLimits_(LimitersFor(downstream_.size(), kOuterTagWarningInterval, clock_)) {}

std::string Relay::ChooseDownstreamIface(const std::string& named, const std::string& customerIface,
                                         const std::string& vlanText) {
  if (!named.empty()) return named;
  // Legacy circuit-ID forms name no downstream interface: the customer's
  // link was created on it, so its root is the interface.
  if (auto root = kernel_.GetRootParentInterface(customerIface)) return *root;
  const std::string& fallback = config_.DownstreamInterfaces.front();
  log::AtDebug()
      .Str("vlan", vlanText)
      .Str("fallback", fallback)
      .Msg("Legacy format and VLAN not found, using first downstream interface");
  return fallback;
}

bool Relay::AcceptDownstreamIface(const std::string& iface, const std::string& vlanText) {
  // A circuit ID is the server's echo of what this relay wrote, but the
  // server (or whoever speaks as it) may echo anything: a name outside
  // the list must not lead to links and routes on, say, the uplink.
  for (const std::string& name : config_.DownstreamInterfaces)
    if (name == iface) return true;
  log::AtWarn(limits_)
      .Str("vlan", vlanText)
      .Str("interface", iface)
      .Msg("Reply names an interface that is not a downstream interface, dropped");
  return false;
}

bool Relay::CustomerLinksBelongTo(const packet::VlanTag& tag, const std::string& iface, bool* allExist) {
  if (allExist) *allExist = true;
  const std::string outer = CustomerLinkName(tag.Outer);
  const std::string inner = CustomerLinkName(tag.Outer, tag.Inner);
  const auto owned = [&](const std::string& link, const std::string& expected, bool outerLink) {
    auto found = kernel_.DescribeLink(link);
    if (!found) {
      log::AtError(limits_).Err(found.error()).Str("link", link).Msg("Failed to look up customer link");
      return false;
    }
    // Absent: it will be made on this interface. Parentless: not a VLAN
    // link at all (an operator's own link of that name); nothing says it
    // belongs to another interface, so it is used as it is.
    if (!*found) {
      if (allExist) *allExist = false;
      return true;
    }
    const LinkFacts& facts = **found;
    if (!facts.Parent.empty() && facts.Parent != expected) {
      log::AtError(limits_)
          .Str("link", link)
          .Str("parent", facts.Parent)
          .Str("interface", iface)
          .Msg("Customer link sits on another interface, nothing routed through it");
      return false;
    }
    // A VLAN link only takes frames whose tag has its own EtherType. A file
    // without the key keeps whatever links exist; one that names the
    // protocol holds custs.O to it. A link that is not a VLAN link (no
    // protocol) is used as it is.
    if (outerLink && config_.OuterVlanProtocol && facts.VlanProtocol != 0 &&
        facts.VlanProtocol != *config_.OuterVlanProtocol) {
      log::AtError(limits_)
          .Str("link", link)
          .Str("protocol", VlanProtocolName(facts.VlanProtocol))
          .Str("outer_vlan_protocol", VlanProtocolName(*config_.OuterVlanProtocol))
          .Msg("Customer link speaks another VLAN protocol, nothing routed through it");
      return false;
    }
    return true;
  };
  if (!owned(outer, iface, true)) return false;
  return tag.IsSingleTag() || owned(inner, outer, false);
}

void Relay::CheckOuterTag(const packet::VlanTaggedPacket& pkt, int ifaceIndex) {
  const uint16_t seen = pkt.OuterEtherType();
  if (seen == config_.OuterTagEtherType()) return;
  log::AtWarn(*outerTagLimits_[static_cast<size_t>(ifaceIndex)])
      .Str("interface", downstream_[static_cast<size_t>(ifaceIndex)].Name)
      .Str("ethertype", fmt::format("{:#06x}", seen))
      .Str("outer_vlan_protocol", VlanProtocolName(config_.OuterTagEtherType()))
      .Msg("Outer VLAN tag of client frames does not match outer_vlan_protocol");
}

Status Relay::NotRelayed(metrics::Family family, metrics::NotRelayed reason, Status status) {
  counters_.NotRelayedFrames(family, reason).Add();
  return status;
}

std::string Relay::LogClientRequest(const packet::VlanTaggedPacket& pkt, const std::string& iface,
                                    std::string (*typeName)(uint8_t), uint8_t type, std::string_view message) {
  if (!log::Enabled(log::Level::kDebug)) return {};
  std::string vlan = pkt.Tag().String();
  log::AtDebug()
      .Str("vlan", vlan)
      .Str("type", typeName(type))
      .Str("client", MacString(pkt.SrcMAC()))
      .Str("interface", iface)
      .Msg(message);
  return vlan;
}

Status Relay::SendReplyFrame(const std::string& iface, std::vector<uint8_t> frame, metrics::Family family,
                             std::move_only_function<void()> sent) {
  auto it = replySenders_.find(iface);
  if (it == replySenders_.end()) {
    frameBuffers_.GiveBack(std::move(frame));
    counters_.RepliesDropped(family, metrics::ReplyDropped::kForeignInterface).Add();
    return Fail("no capture for downstream interface " + Quote(iface));
  }
  gathered_.push_back({&it->second.get(), iface, std::move(frame), family, std::move(sent)});
  return {};
}

void Relay::SendGatheredFrames(const ReplyFailure& onFailure) {
  std::vector<std::span<const uint8_t>>& frames = gatheredFrames_;
  for (size_t first = 0; first < gathered_.size();) {
    packet::FrameSender* sender = gathered_[first].Sender;
    size_t end = first;
    frames.clear();
    for (; end < gathered_.size() && gathered_[end].Sender == sender; ++end) frames.push_back(gathered_[end].Frame);
    sender->SendPackets(frames, sendOutcomes_);
    for (size_t i = first; i < end; ++i) {
      GatheredFrame& gathered = gathered_[i];
      const Status& outcome = sendOutcomes_[i - first];
      if (!outcome) {
        counters_.RepliesDropped(gathered.Family, metrics::ReplyDropped::kSendFailed).Add();
        onFailure(outcome.error().Wrap("sending reply on " + gathered.Iface), gathered.Family == metrics::Family::kIPv6);
        continue;
      }
      counters_.FramesSentOn(gathered.Iface, gathered.Family).Add();
      gathered.Sent();
    }
    first = end;
  }
  for (GatheredFrame& gathered : gathered_) frameBuffers_.GiveBack(std::move(gathered.Frame));
  gathered_.clear();
}

}  // namespace tallowgate::relay
