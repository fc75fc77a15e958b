#include "packet/parse.h"

#include <algorithm>

#include "base/bytes.h"

namespace tallowgate::packet {

namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypeDot1Q = 0x8100;   // IEEE 802.1Q customer tag
constexpr uint16_t kEtherTypeDot1AD = 0x88A8;  // IEEE 802.1ad service tag
constexpr uint8_t kProtocolUDP = 17;
constexpr size_t kEthernetHeaderLength = 14;
constexpr size_t kVlanTagLength = 4;
constexpr size_t kIPv4MinHeaderLength = 20;
constexpr size_t kIPv6HeaderLength = 40;
constexpr size_t kUDPHeaderLength = 8;

bool IsVlanEtherType(uint16_t type) { return type == kEtherTypeDot1Q || type == kEtherTypeDot1AD; }

// Where the interesting fields of an accepted frame lie; offsets from the
// start of the frame.
struct Layout {
  VlanTag tag;
  uint16_t dstPort = 0;
  size_t srcAddrOffset = 0;
  size_t srcAddrLength = 0;
  size_t payloadOffset = 0;
  size_t payloadLength = 0;
};

// RFC 791 options: end-of-list (0) ends them, no-operation (1) is one byte,
// every other option carries a length byte that counts the type and length
// bytes too, so anything below 3 or running past the header is malformed.
bool IPv4OptionsWellFormed(std::span<const uint8_t> options) {
  size_t i = 0;
  while (i < options.size()) {
    uint8_t type = options[i];
    if (type == 0) return true;
    if (type == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size()) return false;
    size_t length = options[i + 1];
    if (length < 3 || length > options.size() - i) return false;
    i += length;
  }
  return true;
}

// The UDP datagram inside an IPv4 packet, as [offset, offset + length) of
// ip; nullopt when the packet is no whole, unfragmented UDP datagram.
std::optional<std::span<const uint8_t>> IPv4Payload(std::span<const uint8_t> ip) {
  if (ip.size() < kIPv4MinHeaderLength) return std::nullopt;
  size_t headerLength = size_t{ip[0] & 0x0Fu} * 4;
  size_t totalLength = Get16(ip, 2);
  if (totalLength == 0)
    totalLength = ip.size();  // captures of segmentation-offloaded packets carry 0
  if (headerLength < kIPv4MinHeaderLength || totalLength < kIPv4MinHeaderLength ||
      headerLength > totalLength || ip.size() < headerLength)
    return std::nullopt;
  if (!IPv4OptionsWellFormed(ip.subspan(kIPv4MinHeaderLength, headerLength - kIPv4MinHeaderLength)))
    return std::nullopt;
  if (ip[9] != kProtocolUDP) return std::nullopt;
  // More-fragments flag or a non-zero offset: even the first fragment holds
  // only part of the DHCP message, and the relay does not reassemble.
  bool moreFragments = ip[6] & 0x20;
  uint16_t fragmentOffset = Get16(ip, 6) & 0x1FFF;
  if (moreFragments || fragmentOffset != 0) return std::nullopt;
  // Ethernet pads short frames to 60 bytes: the IP total length, not the
  // frame, bounds the datagram. A total length past the frame is tolerated.
  size_t end = std::min(totalLength, ip.size());
  return ip.subspan(headerLength, end - headerLength);
}

// RFC 8200: extension headers (hop-by-hop included) are not followed, and
// a payload length of 0 announces a jumbogram, which DHCPv6 never uses.
std::optional<std::span<const uint8_t>> IPv6Payload(std::span<const uint8_t> ip) {
  if (ip.size() < kIPv6HeaderLength) return std::nullopt;
  if (ip[6] != kProtocolUDP) return std::nullopt;
  size_t payloadLength = Get16(ip, 4);
  if (payloadLength == 0) return std::nullopt;
  size_t present = ip.size() - kIPv6HeaderLength;
  return ip.subspan(kIPv6HeaderLength, std::min(payloadLength, present));
}

Result<Layout> Walk(std::span<const uint8_t> frame) {
  if (frame.size() < kEthernetHeaderLength) return Fail(ErrFrameTooShort);
  uint16_t type = Get16(frame, 12);
  size_t at = kEthernetHeaderLength;
  if (!IsVlanEtherType(type) || frame.size() < at + kVlanTagLength) return Fail(ErrNotVlanTagged);

  Layout layout;
  int tags = 0;
  while (IsVlanEtherType(type)) {
    if (frame.size() < at + kVlanTagLength) return Fail(ErrMalformed);  // a further tag cut short
    uint16_t vlanId = Get16(frame, at) & 0x0FFF;
    if (tags == 0) layout.tag.Outer = vlanId;
    if (tags == 1) layout.tag.Inner = vlanId;
    ++tags;
    type = Get16(frame, at + 2);
    at += kVlanTagLength;
  }

  std::span<const uint8_t> ip = frame.subspan(at);
  std::optional<std::span<const uint8_t>> udp;
  if (type == kEtherTypeIPv4) {
    udp = IPv4Payload(ip);
    layout.srcAddrOffset = at + 12;
    layout.srcAddrLength = 4;
  } else if (type == kEtherTypeIPv6) {
    udp = IPv6Payload(ip);
    layout.srcAddrOffset = at + 8;
    layout.srcAddrLength = 16;
  } else {
    return Fail(ErrMalformed);
  }
  if (!udp || udp->size() < kUDPHeaderLength) return Fail(ErrNotUDP);

  layout.dstPort = Get16(*udp, 2);
  size_t udpLength = Get16(*udp, 4);
  size_t available = udp->size() - kUDPHeaderLength;
  layout.payloadOffset = static_cast<size_t>(udp->data() - frame.data()) + kUDPHeaderLength;
  if (udpLength == 0)
    layout.payloadLength = available;  // length unknown: the rest of the IP payload
  else if (udpLength < kUDPHeaderLength)
    layout.payloadLength = 0;
  else
    layout.payloadLength = std::min(udpLength - kUDPHeaderLength, available);
  return layout;
}

}  // namespace

class FrameParser {
 public:
  static Result<std::unique_ptr<VlanTaggedPacket>> Parse(std::span<const uint8_t> view,
                                                         std::vector<uint8_t>* owned) {
    auto layout = Walk(view);
    if (!layout) return std::unexpected(std::move(layout.error()));
    std::unique_ptr<VlanTaggedPacket> packet(new VlanTaggedPacket());
    if (owned)
      packet->frame_ = std::move(*owned);
    else
      packet->frame_.assign(view.begin(), view.end());
    Fill(*packet, *layout);
    return packet;
  }

  static Status ParseInto(std::span<const uint8_t> view, VlanTaggedPacket& packet) {
    auto layout = Walk(view);
    if (!layout) return std::unexpected(std::move(layout.error()));
    // assign keeps the buffer's capacity: no allocation for a frame no
    // longer than the longest the packet held.
    packet.frame_.assign(view.begin(), view.end());
    Fill(packet, *layout);
    return {};
  }

 private:
  static void Fill(VlanTaggedPacket& packet, const Layout& layout) {
    packet.tag_ = layout.tag;
    packet.dstPort_ = layout.dstPort;
    packet.srcAddrOffset_ = static_cast<uint32_t>(layout.srcAddrOffset);
    packet.srcAddrLength_ = static_cast<uint8_t>(layout.srcAddrLength);
    packet.payloadOffset_ = static_cast<uint32_t>(layout.payloadOffset);
    packet.payloadLength_ = static_cast<uint32_t>(layout.payloadLength);
  }
};

Result<std::unique_ptr<VlanTaggedPacket>> ParseVlanTaggedUDP(std::span<const uint8_t> frame) {
  return FrameParser::Parse(frame, nullptr);
}

Result<std::unique_ptr<VlanTaggedPacket>> ParseVlanTaggedUDP(std::vector<uint8_t>&& frame) {
  return FrameParser::Parse(frame, &frame);
}

Status ParseVlanTaggedUDPInto(std::span<const uint8_t> frame, VlanTaggedPacket& packet) {
  return FrameParser::ParseInto(frame, packet);
}

}  // namespace tallowgate::packet
