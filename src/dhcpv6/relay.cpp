#include "dhcpv6/relay.h"

#include <algorithm>

#include <fmt/format.h>

#include "dhcpv6/wire.h"

namespace tallowgate::dhcpv6 {
namespace {

// RFC 6939 link-layer type, from the IANA ARP hardware types: Ethernet.
constexpr uint16_t kLinkLayerEthernet = 1;
// Client Link-Layer Address value: link-layer-type(2) then the address.
constexpr size_t kLinkLayerTypeLen = 2;
constexpr size_t kEthernetAddrLen = 6;

}  // namespace

bool ShouldForwardToClient(const Message& msg) {
  switch (msg.Type()) {
    case MsgAdvertise:
    case MsgReply:
    case MsgReconfigure:
      return true;
    default:
      return false;
  }
}

namespace {

// The hop-count of the Relay-Forward for a message of this type and
// hop-count (0 for a client/server message), or the reason it must not be
// relayed.
Result<uint8_t> ForwardHopCount(uint8_t type, uint8_t msgHopCount) {
  // RFC 8415 section 19: these come only from servers; a relay agent must
  // not pass them upstream.
  if (type == MsgAdvertise || type == MsgReply || type == MsgReconfigure) return Fail(ErrDiscardMessage);

  // A message from a relay agent on the customer side counts one more hop
  // (RFC 8415 section 19.1.2). At 255 the count cannot grow in its byte;
  // letting it wrap to 0 would hide a relay loop from every agent upstream,
  // so the message is refused instead.
  if (type != MsgRelayForw && type != MsgRelayRepl) return 0;
  if (msgHopCount == 0xff)
    return Fail(Error(ErrHopCountLimit, fmt::format("{}: {} with hop-count {}", ErrHopCountLimit.Text,
                                                    MessageTypeName(type), msgHopCount)));
  return static_cast<uint8_t>(msgHopCount + 1);
}

Result<uint8_t> ForwardHopCount(const Message& msg) { return ForwardHopCount(msg.Type(), msg.HopCount()); }

Status CheckRelayedSize(size_t size) {
  if (size > kMaxOptionLen)
    return Fail(fmt::format("relayed message of {} bytes does not fit in a Relay Message option", size));
  return {};
}

Status CheckInterfaceIDSize(size_t size) {
  if (size > kMaxOptionLen)
    return Fail(fmt::format("Interface-ID of {} bytes does not fit in an option", size));
  return {};
}

}  // namespace

Result<Message> WrapDHCPv6(std::span<const uint8_t> clientMAC, const IPAddr& peerAddr,
                           packet::VlanTag tag, std::string_view siteID,
                           std::string_view downstreamIface, const IPAddr& linkAddr,
                           const Message& msg) {
  auto hopCount = ForwardHopCount(msg);
  if (!hopCount) return Fail(hopCount.error());

  std::vector<uint8_t> relayed = EncodeMessage(msg);
  if (auto st = CheckRelayedSize(relayed.size()); !st) return Fail(st.error());
  std::string interfaceID = packet::MakeCircuitId(siteID, downstreamIface, tag);
  if (auto st = CheckInterfaceIDSize(interfaceID.size()); !st) return Fail(st.error());

  // IPAddr() (absent) encodes as ::, which is what an unknown link-address
  // must read as.
  Message fwd = Message::Relay(MsgRelayForw, *hopCount, linkAddr, peerAddr);
  fwd.AppendOption(OptRelayMsg, std::move(relayed));
  fwd.AppendOption(OptInterfaceID, std::vector<uint8_t>(interfaceID.begin(), interfaceID.end()));

  std::vector<uint8_t> lladdr{static_cast<uint8_t>(kLinkLayerEthernet >> 8),
                              static_cast<uint8_t>(kLinkLayerEthernet & 0xff)};
  lladdr.insert(lladdr.end(), clientMAC.begin(), clientMAC.end());
  fwd.AppendOption(OptClientLinkLayerAddr, std::move(lladdr));

  fwd.AppendOption(EchoRequestOption{{OptClientLinkLayerAddr}}.ToOption());
  return fwd;
}

namespace {

// The Relay-Forward around a relayed message of relayedLen bytes that
// writeRelayed appends, written into out in place of what it held.
template <typename WriteRelayed>
Status WriteRelayForward(std::span<const uint8_t> clientMAC, const IPAddr& peerAddr, packet::VlanTag tag,
                         std::string_view siteID, std::string_view downstreamIface, const IPAddr& linkAddr,
                         uint8_t hopCount, size_t relayedLen, WriteRelayed writeRelayed, std::vector<uint8_t>& out) {
  if (auto st = CheckRelayedSize(relayedLen); !st) return st;
  const size_t interfaceIDLen = packet::CircuitIdLength(siteID, downstreamIface, tag);
  if (auto st = CheckInterfaceIDSize(interfaceIDLen); !st) return st;

  const size_t lladdrLen = kLinkLayerTypeLen + clientMAC.size();
  // Interface-ID, Client Link-Layer Address, Echo Request (one option code).
  const size_t after = 3 * kOptionHeaderLen + interfaceIDLen + lladdrLen + 2;
  out.clear();
  out.reserve(kRelayHeaderLen + kOptionHeaderLen + relayedLen + after);
  // Written in place around the relayed message: the header and the Relay
  // Message option's header, then the message, then the other options.
  out.resize(kRelayHeaderLen + kOptionHeaderLen);
  uint8_t* at = out.data();
  auto put16 = [&at](uint16_t v) {
    *at++ = static_cast<uint8_t>(v >> 8);
    *at++ = static_cast<uint8_t>(v);
  };
  *at++ = MsgRelayForw;
  *at++ = hopCount;
  // An absent address writes as ::, as EncodeMessage writes it.
  const auto link = linkAddr.As16();
  const auto peer = peerAddr.As16();
  at = std::copy(link.begin(), link.end(), at);
  at = std::copy(peer.begin(), peer.end(), at);
  put16(OptRelayMsg);
  put16(static_cast<uint16_t>(relayedLen));
  writeRelayed(out);

  const size_t tail = out.size();
  out.resize(tail + after);
  at = out.data() + tail;
  put16(OptInterfaceID);
  put16(static_cast<uint16_t>(interfaceIDLen));
  at = packet::WriteCircuitId(siteID, downstreamIface, tag, at);
  put16(OptClientLinkLayerAddr);
  put16(static_cast<uint16_t>(lladdrLen));
  put16(kLinkLayerEthernet);
  at = std::copy(clientMAC.begin(), clientMAC.end(), at);
  put16(OptEchoRequest);
  put16(2);
  put16(OptClientLinkLayerAddr);
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> EncodeRelayForward(std::span<const uint8_t> clientMAC, const IPAddr& peerAddr,
                                                packet::VlanTag tag, std::string_view siteID,
                                                std::string_view downstreamIface, const IPAddr& linkAddr,
                                                const Message& msg) {
  auto hopCount = ForwardHopCount(msg);
  if (!hopCount) return Fail(hopCount.error());
  std::vector<uint8_t> out;
  if (auto st = WriteRelayForward(clientMAC, peerAddr, tag, siteID, downstreamIface, linkAddr, *hopCount,
                                  EncodedLength(msg), [&](std::vector<uint8_t>& o) { AppendEncoded(o, msg); }, out);
      !st)
    return Fail(std::move(st.error()));
  return out;
}

Result<std::vector<uint8_t>> EncodeRelayForward(std::span<const uint8_t> clientMAC, const IPAddr& peerAddr,
                                                packet::VlanTag tag, std::string_view siteID,
                                                std::string_view downstreamIface, const IPAddr& linkAddr,
                                                std::span<const uint8_t> msg) {
  std::vector<uint8_t> out;
  if (auto st = EncodeRelayForwardInto(clientMAC, peerAddr, tag, siteID, downstreamIface, linkAddr, msg, out); !st)
    return Fail(std::move(st.error()));
  return out;
}

Status EncodeRelayForwardInto(std::span<const uint8_t> clientMAC, const IPAddr& peerAddr, packet::VlanTag tag,
                              std::string_view siteID, std::string_view downstreamIface, const IPAddr& linkAddr,
                              std::span<const uint8_t> msg, std::vector<uint8_t>& out) {
  // CheckMessage has seen the header of the message's type.
  const bool relay = msg[0] == MsgRelayForw || msg[0] == MsgRelayRepl;
  auto hopCount = ForwardHopCount(msg[0], relay ? msg[1] : 0);
  if (!hopCount) return Fail(hopCount.error());
  return WriteRelayForward(clientMAC, peerAddr, tag, siteID, downstreamIface, linkAddr, *hopCount, msg.size(),
                           [&](std::vector<uint8_t>& o) { o.insert(o.end(), msg.begin(), msg.end()); }, out);
}

Result<RelayInfo> UnwrapDHCPv6(const Message& msg) {
  if (!msg.IsRelay()) return Fail("not a relay message");
  if (msg.Type() != MsgRelayRepl) return Fail("not a Relay-Reply message");

  const Option* ifid = msg.FindOption(OptInterfaceID);
  if (!ifid || ifid->Data.empty()) return Fail(ErrMissingRequired);
  std::string_view text(reinterpret_cast<const char*>(ifid->Data.data()), ifid->Data.size());
  auto circuit = packet::SplitCircuitIdView(text);
  if (!circuit) return Fail("invalid Interface-ID format");
  auto tag = packet::ParseInterfaceName(circuit->InterfaceName);
  if (!tag) return Fail("failed to parse Interface-ID");

  // Only the 6 bytes after the link-layer type are taken, whatever the type
  // says: the relay itself wrote type 1 and the server echoes it back.
  std::optional<HardwareAddr> clientMAC;
  if (const Option* ll = msg.FindOption(OptClientLinkLayerAddr);
      ll && ll->Data.size() >= kLinkLayerTypeLen + kEthernetAddrLen) {
    auto mac = ll->Data.begin() + kLinkLayerTypeLen;
    clientMAC = HardwareAddr(mac, mac + kEthernetAddrLen);
  }

  auto inner = InnermostMessage(msg);
  if (!inner) return Fail(inner.error());

  RelayInfo info;
  info.Tag = *tag;
  info.SiteID = circuit->SiteID;
  info.DownstreamIface = circuit->DownstreamIface;
  info.InterfaceName = circuit->InterfaceName;
  info.PeerAddr = msg.PeerAddr();
  info.ClientMAC = std::move(clientMAC);
  info.InnerMessage = std::move(*inner);
  return info;
}

}  // namespace tallowgate::dhcpv6
