#include "packet/construct.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/bytes.h"
#include "base/hwaddr.h"

namespace tallowgate::packet {

namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypeDot1Q = 0x8100;
constexpr uint8_t kProtocolUDP = 17;
constexpr uint8_t kDefaultTTL = 64;
constexpr uint16_t kMaxVlanId = 4095;
constexpr size_t kMacLength = 6;
constexpr size_t kIPv4HeaderLength = 20;
constexpr size_t kIPv6HeaderLength = 40;
constexpr size_t kUDPHeaderLength = 8;

// RFC 1071: one's-complement sum of 16-bit words, an odd last byte padded
// with zero. Returns the running sum, not yet folded.
uint32_t SumWords(std::span<const uint8_t> bytes, uint32_t sum = 0) {
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i] << 8);
  return sum;
}

uint16_t FoldChecksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::string WrongLength(size_t want) {
  return fmt::format("wrong length of 0 bytes instead of {}", want);
}

}  // namespace

Result<std::vector<uint8_t>> ConstructReplyPacket(std::span<const uint8_t> srcMAC,
                                                  std::span<const uint8_t> dstMAC, VlanTag tag,
                                                  const IPAddr& srcIP, const IPAddr& dstIP,
                                                  std::span<const uint8_t> payload, bool isIPv4) {
  // Checked innermost layer first, so the first failure reported is the one
  // met when serialising payload, UDP, IP, tags, Ethernet in that order.
  size_t ipHeaderLength = isIPv4 ? kIPv4HeaderLength : kIPv6HeaderLength;
  size_t udpLength = kUDPHeaderLength + payload.size();
  // The IPv4 total length and the IPv6 payload length are 16-bit fields;
  // a longer datagram would need fragmentation or a jumbogram.
  size_t ipLengthField = isIPv4 ? ipHeaderLength + udpLength : udpLength;
  if (ipLengthField > 0xFFFF)
    return Fail(fmt::format("payload of {} bytes is too long for a UDP datagram", payload.size()));

  std::array<uint8_t, 16> src{}, dst{};
  if (isIPv4) {
    // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is taken in its 4-byte form.
    std::optional<IPAddr::V4Bytes> s = srcIP.As4(), d = dstIP.As4();
    if (!s) return Fail(fmt::format("Invalid source IPv4 address ({})", WrongLength(4)));
    if (!d) return Fail(fmt::format("Invalid destination IPv4 address ({})", WrongLength(4)));
    std::copy(s->begin(), s->end(), src.begin());
    std::copy(d->begin(), d->end(), dst.begin());
  } else {
    if (!srcIP.IsValid())
      return Fail(fmt::format("Invalid source IPv6 address ({})", WrongLength(16)));
    if (!dstIP.IsValid())
      return Fail(fmt::format("Invalid destination IPv6 address ({})", WrongLength(16)));
    src = srcIP.As16();  // IPv4 becomes ::ffff:a.b.c.d
    dst = dstIP.As16();
  }

  bool singleTag = tag.IsSingleTag();
  if (!singleTag && tag.Inner > kMaxVlanId)
    return Fail(fmt::format("vlan identifier {} is too high", tag.Inner));
  if (tag.Outer > kMaxVlanId) return Fail(fmt::format("vlan identifier {} is too high", tag.Outer));
  if (dstMAC.size() != kMacLength)
    return Fail(fmt::format("invalid dst MAC: {}", MacString(dstMAC)));
  if (srcMAC.size() != kMacLength)
    return Fail(fmt::format("invalid src MAC: {}", MacString(srcMAC)));

  size_t tagsLength = singleTag ? 4 : 8;
  size_t ipOffset = 14 + tagsLength;
  size_t udpOffset = ipOffset + ipHeaderLength;
  std::vector<uint8_t> frame(udpOffset + udpLength);
  uint8_t* p = frame.data();
  uint16_t ipEtherType = isIPv4 ? kEtherTypeIPv4 : kEtherTypeIPv6;

  // Ethernet and 802.1Q tags: TCI = priority 0, DEI 0, 12-bit VLAN id.
  std::copy(dstMAC.begin(), dstMAC.end(), p);
  std::copy(srcMAC.begin(), srcMAC.end(), p + 6);
  Store16(p + 12, kEtherTypeDot1Q);
  Store16(p + 14, tag.Outer);
  if (singleTag) {
    Store16(p + 16, ipEtherType);
  } else {
    Store16(p + 16, kEtherTypeDot1Q);
    Store16(p + 18, tag.Inner);
    Store16(p + 20, ipEtherType);
  }

  uint8_t* ip = p + ipOffset;
  uint32_t pseudoSum;
  if (isIPv4) {
    // RFC 791: version 4, IHL 5, TOS 0, identification 0, no flags.
    ip[0] = 0x45;
    Store16(ip + 2, static_cast<uint16_t>(ipLengthField));
    ip[8] = kDefaultTTL;
    ip[9] = kProtocolUDP;
    std::copy_n(src.begin(), 4, ip + 12);
    std::copy_n(dst.begin(), 4, ip + 16);
    Store16(ip + 10, FoldChecksum(SumWords({ip, kIPv4HeaderLength})));
    // RFC 768 pseudo-header: source, destination, zero, protocol, UDP length.
    pseudoSum = SumWords({ip + 12, 8}) + kProtocolUDP + static_cast<uint32_t>(udpLength);
  } else {
    // RFC 8200: version 6, traffic class 0, flow label 0.
    ip[0] = 0x60;
    Store16(ip + 4, static_cast<uint16_t>(udpLength));
    ip[6] = kProtocolUDP;
    ip[7] = kDefaultTTL;
    std::copy(src.begin(), src.end(), ip + 8);
    std::copy(dst.begin(), dst.end(), ip + 24);
    // RFC 8200 section 8.1 pseudo-header: addresses, 32-bit length, next header.
    pseudoSum = SumWords({ip + 8, 32}) + kProtocolUDP + static_cast<uint32_t>(udpLength);
  }

  uint8_t* udp = p + udpOffset;
  Store16(udp, isIPv4 ? DHCPv4ServerPort : DHCPv6ServerPort);
  Store16(udp + 2, isIPv4 ? DHCPv4ClientPort : DHCPv6ClientPort);
  Store16(udp + 4, static_cast<uint16_t>(udpLength));
  std::copy(payload.begin(), payload.end(), udp + kUDPHeaderLength);
  uint16_t checksum = FoldChecksum(SumWords({udp, udpLength}, pseudoSum));
  // RFC 768: a computed 0 is sent as all ones, since 0 means "no checksum"
  // (and is not allowed at all over IPv6).
  Store16(udp + 6, checksum == 0 ? 0xFFFF : checksum);
  return frame;
}

Result<std::vector<uint8_t>> ConstructReplyPacketIPv4(std::span<const uint8_t> srcMAC,
                                                      std::span<const uint8_t> dstMAC, VlanTag tag,
                                                      const IPAddr& srcIP, const IPAddr& dstIP,
                                                      std::span<const uint8_t> payload) {
  return ConstructReplyPacket(srcMAC, dstMAC, tag, srcIP, dstIP, payload, true);
}

Result<std::vector<uint8_t>> ConstructReplyPacketIPv6(std::span<const uint8_t> srcMAC,
                                                      std::span<const uint8_t> dstMAC, VlanTag tag,
                                                      const IPAddr& srcIP, const IPAddr& dstIP,
                                                      std::span<const uint8_t> payload) {
  return ConstructReplyPacket(srcMAC, dstMAC, tag, srcIP, dstIP, payload, false);
}

}  // namespace tallowgate::packet
