#include "dhcpv4/relay.h"

#include <array>

#include "base/bytes.h"

namespace tallowgate::dhcpv4 {

namespace {

// The longest value of a sub-option written in one piece.
constexpr size_t kMaxSubOptionLength = 255;

std::span<const uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The option 82 value: Circuit ID and Remote ID, in ascending code order as
// EncodeSubOptions writes them.
void AppendRelayAgentInfo(std::vector<uint8_t>& info, packet::VlanTag tag, std::string_view siteID,
                          std::string_view downstreamIface) {
  const std::string circuit = packet::MakeCircuitId(siteID, downstreamIface, tag);
  const std::string remote = tag.String();
  AppendTLV(info, SubOptionCircuitID, AsBytes(circuit));
  AppendTLV(info, SubOptionRemoteID, AsBytes(remote));
}

}  // namespace

Result<std::vector<uint8_t>> AddRelayInfo(Message& msg, const IPAddr& giaddr, packet::VlanTag tag,
                                          std::string_view siteID, std::string_view downstreamIface) {
  // RFC 2131 section 4.1 has a relay fill in giaddr only when it is zero;
  // this relay always overwrites it, since replies must come back here to be
  // delivered with the customer's VLAN tags.
  auto v4 = giaddr.As4();
  msg.GIAddr = v4 ? IPAddr::V4(*v4) : IPAddr();

  // Any option 82 already present (the client's, or an agent's below us)
  // is replaced whole: the circuit is known only here, and a client-made
  // Circuit ID must never steer where the server's reply is delivered.
  std::vector<uint8_t>& info = msg.Options[OptionRelayAgentInfo];
  info.clear();
  AppendRelayAgentInfo(info, tag, siteID, downstreamIface);
  return EncodeMessage(msg);
}

Result<Reencoded> RelayClientRequest(std::span<const uint8_t> data, const IPAddr& giaddr, packet::VlanTag tag,
                                     std::string_view siteID, std::string_view downstreamIface) {
  Reencoded r;
  auto type = RelayClientRequestInto(data, giaddr, tag, siteID, downstreamIface, r.Bytes);
  if (!type) return Fail(std::move(type.error()));
  r.MessageType = *type;
  return r;
}

Result<uint8_t> RelayClientRequestInto(std::span<const uint8_t> data, const IPAddr& giaddr, packet::VlanTag tag,
                                       std::string_view siteID, std::string_view downstreamIface,
                                       std::vector<uint8_t>& out) {
  // giaddr overwritten and option 82 replaced whole, as AddRelayInfo does.
  const size_t circuitLength = packet::CircuitIdLength(siteID, downstreamIface, tag);
  if (circuitLength > kMaxSubOptionLength) {
    // Split into several sub-options by AppendTLV: the long way.
    std::vector<uint8_t> info;
    AppendRelayAgentInfo(info, tag, siteID, downstreamIface);
    return ReencodeRequestInto(data, giaddr, info, out);
  }
  // The value AppendRelayAgentInfo writes, on the stack: each sub-option
  // fits in one piece.
  std::array<uint8_t, 2 + kMaxSubOptionLength + 2 + packet::kMaxVlanTextLength> info;
  info[0] = SubOptionCircuitID;
  info[1] = static_cast<uint8_t>(circuitLength);
  uint8_t* at = packet::WriteCircuitId(siteID, downstreamIface, tag, info.data() + 2);
  uint8_t* remote = at + 2;
  uint8_t* end = packet::WriteVlanText(tag, remote);
  at[0] = SubOptionRemoteID;
  at[1] = static_cast<uint8_t>(end - remote);
  return ReencodeRequestInto(data, giaddr, std::span<const uint8_t>(info.data(), end), out);
}

namespace {

// What an option 82 value says (ParseRelayInfo).
std::optional<RelayInfo> RelayInfoOf(std::span<const uint8_t> value) {
  std::vector<uint8_t> joined;
  auto circuit = FindSubOption(value, SubOptionCircuitID, joined);
  if (!circuit || !*circuit || (*circuit)->empty()) return std::nullopt;

  std::string_view text(reinterpret_cast<const char*>((*circuit)->data()), (*circuit)->size());
  auto parts = packet::SplitCircuitIdView(text);
  if (!parts) return std::nullopt;
  auto tag = packet::ParseInterfaceName(parts->InterfaceName);
  if (!tag) return std::nullopt;
  return RelayInfo{*tag, std::string(parts->SiteID), std::string(parts->DownstreamIface),
                   std::string(parts->InterfaceName)};
}

bool ForwardedToClient(uint8_t type) {
  switch (type) {
    case MessageTypeOffer:
    case MessageTypeAck:
    case MessageTypeNak:
      return true;
    default:
      return false;
  }
}

// Where a reply goes (GetClientDestination).
enum class Destination { kBroadcast, kCIAddr, kYIAddr };

Destination DestinationOf(uint16_t flags, uint8_t type, const IPAddr& yiaddr, const IPAddr& ciaddr) {
  if (flags & FlagBroadcast) return Destination::kBroadcast;
  const auto isZero = [](const IPAddr& a) { return !a.IsValid() || a.IsUnspecified(); };
  // A reply that grants no address (a DHCPNAK, a DHCPACK to a DHCPINFORM)
  // has no yiaddr to go to: a client that already holds ciaddr can take a
  // unicast there (RFC 2131 section 4.1), any other only a broadcast.
  if (type == MessageTypeNak || isZero(yiaddr)) return isZero(ciaddr) ? Destination::kBroadcast : Destination::kCIAddr;
  return Destination::kYIAddr;
}

constexpr std::array<uint8_t, 6> kBroadcastMAC = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

}  // namespace

std::optional<RelayInfo> ParseRelayInfo(const Message& msg) {
  auto opt = msg.Options.find(OptionRelayAgentInfo);
  if (opt == msg.Options.end()) return std::nullopt;
  return RelayInfoOf(opt->second);
}

std::optional<RelayInfo> ParseRelayInfo(const ReplyView& reply) {
  if (!reply.RelayAgentInfo) return std::nullopt;
  return RelayInfoOf(*reply.RelayAgentInfo);
}

Message StripRelayInfo(const Message& msg) {
  auto copy = ParseMessage(EncodeMessage(msg));
  if (!copy) return msg;
  copy->Options.erase(OptionRelayAgentInfo);
  return std::move(*copy);
}

std::optional<AckDigest> ExtractAckDigest(const Message& msg) {
  if (msg.MessageType() != MessageTypeAck) return std::nullopt;
  AckDigest d{msg.YIAddr, msg.SIAddr, std::chrono::seconds(0), msg.GIAddr};
  if (auto it = msg.Options.find(OptionLeaseTime); it != msg.Options.end() && it->second.size() == 4) {
    const auto& v = it->second;
    uint32_t secs = Get32(v, 0);
    d.LeaseTime = std::chrono::seconds(secs);
  }
  return d;
}

std::optional<AckDigest> ExtractAckDigest(const ReplyView& reply) {
  if (reply.MessageType != MessageTypeAck) return std::nullopt;
  return AckDigest{reply.YIAddr, reply.SIAddr, reply.LeaseTime, reply.GIAddr};
}

bool ShouldForwardToClient(const Message& msg) { return ForwardedToClient(msg.MessageType()); }

bool ShouldForwardToClient(const ReplyView& reply) { return ForwardedToClient(reply.MessageType); }

ClientDestination GetClientDestination(const Message& msg) {
  switch (DestinationOf(msg.Flags, msg.MessageType(), msg.YIAddr, msg.CIAddr)) {
    case Destination::kCIAddr:
      return {msg.CIAddr, msg.CHAddr};
    case Destination::kYIAddr:
      return {msg.YIAddr, msg.CHAddr};
    case Destination::kBroadcast:
      break;
  }
  return {IPAddr::V4(255, 255, 255, 255), HardwareAddr(kBroadcastMAC.begin(), kBroadcastMAC.end())};
}

ClientDestinationView GetClientDestination(const ReplyView& reply) {
  switch (DestinationOf(reply.Flags, reply.MessageType, reply.YIAddr, reply.CIAddr)) {
    case Destination::kCIAddr:
      return {reply.CIAddr, reply.CHAddr};
    case Destination::kYIAddr:
      return {reply.YIAddr, reply.CHAddr};
    case Destination::kBroadcast:
      break;
  }
  return {IPAddr::V4(255, 255, 255, 255), kBroadcastMAC};
}

std::optional<IPAddr> ReturnedAddress(const Message& msg) {
  IPAddr address;
  if (msg.MessageType() == MessageTypeRelease) address = msg.CIAddr;
  if (msg.MessageType() == MessageTypeDecline) {
    auto it = msg.Options.find(OptionRequestedIP);
    if (it != msg.Options.end() && it->second.size() == 4) address = IPAddr::FromBytes(it->second);
  }
  if (!address.IsValid() || address.IsUnspecified()) return std::nullopt;
  return address;
}

}  // namespace tallowgate::dhcpv4
