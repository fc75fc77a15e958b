#include "packet/construct.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/bytes.h"
#include "base/hwaddr.h"
#include "base/vlan_protocol.h"

namespace tallowgate::packet {
namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint8_t kProtocolUDP = 17;
constexpr uint8_t kDefaultTTL = 64;
constexpr uint16_t kMaxVlanID = 4095;
constexpr size_t kMACLength = 6;
constexpr size_t kEthernetHeaderLength = 14;
constexpr size_t kVlanTagLength = 4;
constexpr size_t kIPv4HeaderLength = 20;
constexpr size_t kIPv6HeaderLength = 40;
constexpr size_t kUDPHeaderLength = 8;

// A one's-complement sum with its carries added back in, to 16 bits.
uint32_t Fold16(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum);
}

// RFC 1071: the one's-complement sum of 16-bit words, an odd last byte
// padded with zero. Section 2 gives the shortcuts taken here: the words are
// summed four bytes at a time in the machine's own byte order into 64 bits,
// folded once at the end (2^16 is 1 modulo 2^16 - 1), and the folded sum
// is swapped into network order (the sum of swapped words is the swapped
// sum). Returns that sum plus sum (a running sum to go on from), folded to
// 16 bits, not complemented.
uint32_t SumWords(std::span<const uint8_t> bytes, uint32_t sum = 0) {
  uint64_t acc = 0;
  const uint8_t* at = bytes.data();
  size_t left = bytes.size();
  for (; left >= 4; at += 4, left -= 4) {
    uint32_t word;
    std::memcpy(&word, at, 4);
    acc += word;
  }
  if (left >= 2) {
    uint16_t half;
    std::memcpy(&half, at, 2);
    acc += half;
    at += 2;
    left -= 2;
  }
  // The odd last byte is the high half of a word in network order.
  if (left == 1) acc += std::endian::native == std::endian::big ? uint32_t{*at} << 8 : *at;
  uint32_t folded = Fold16(acc);
  if constexpr (std::endian::native == std::endian::little) folded = std::byteswap(static_cast<uint16_t>(folded));
  return Fold16(uint64_t{folded} + sum);
}

uint16_t FoldChecksum(uint32_t sum) { return static_cast<uint16_t>(~Fold16(sum)); }

Error InvalidAddress(const char* end, const char* family, size_t length) {
  return Error(fmt::format("Invalid {} {} address (wrong length of 0 bytes instead of {})", end, family, length));
}

// The IP layer's length field (IPv4 total length, IPv6 payload length) is
// 16 bits; a longer datagram would need fragmentation or a jumbogram.
Status CheckLengthField(size_t lengthField, size_t payloadSize) {
  if (lengthField > 0xFFFF) return Fail(fmt::format("payload of {} bytes is too long for a UDP datagram", payloadSize));
  return {};
}

// --- Ethernet with VLAN tags ------------------------------------------------

// The inner tag before the outer one, then the destination and the source
// MAC, as the writers below meet them from the inside out.
Status CheckEthernet(std::span<const uint8_t> srcMAC, std::span<const uint8_t> dstMAC, VlanTag tag) {
  // IEEE 802.1Q: the VLAN identifier is the low 12 bits of the TCI.
  if (!tag.IsSingleTag() && tag.Inner > kMaxVlanID) return Fail(fmt::format("vlan identifier {} is too high", tag.Inner));
  if (tag.Outer > kMaxVlanID) return Fail(fmt::format("vlan identifier {} is too high", tag.Outer));
  if (dstMAC.size() != kMACLength) return Fail(fmt::format("invalid dst MAC: {}", MacString(dstMAC)));
  if (srcMAC.size() != kMACLength) return Fail(fmt::format("invalid src MAC: {}", MacString(srcMAC)));
  return {};
}

size_t EthernetLength(VlanTag tag) { return kEthernetHeaderLength + (tag.IsSingleTag() ? 1 : 2) * kVlanTagLength; }

// Writes EthernetLength(tag) bytes: the addresses, the outer tag as TPID
// outerEtherType and the inner one as TPID 0x8100, each with a TCI of
// priority 0, DEI 0 and the VLAN id, then etherType.
void WriteEthernet(uint8_t* at, std::span<const uint8_t> srcMAC, std::span<const uint8_t> dstMAC, VlanTag tag,
                   uint16_t outerEtherType, uint16_t etherType) {
  at = std::copy(dstMAC.begin(), dstMAC.end(), at);
  at = std::copy(srcMAC.begin(), srcMAC.end(), at);
  Store16(at, outerEtherType);
  Store16(at + 2, tag.Outer);
  at += kVlanTagLength;
  if (!tag.IsSingleTag()) {
    Store16(at, kEtherTypeDot1Q);
    Store16(at + 2, tag.Inner);
    at += kVlanTagLength;
  }
  Store16(at, etherType);
}

// --- IPv4 and IPv6 ---------------------------------------------------------

// Writes a 20-byte IPv4 header for a UDP datagram of udpLength bytes (RFC
// 791: version 4, IHL 5, TOS 0, identification 0, no flags, the header
// checksum of RFC 1071). Returns the sum of the UDP pseudo-header (RFC
// 768: source, destination, zero, protocol, UDP length).
uint32_t WriteIPv4(uint8_t* at, const IPAddr::V4Bytes& src, const IPAddr::V4Bytes& dst, size_t udpLength) {
  std::fill_n(at, kIPv4HeaderLength, 0);
  at[0] = 0x45;
  Store16(at + 2, static_cast<uint16_t>(kIPv4HeaderLength + udpLength));
  at[8] = kDefaultTTL;
  at[9] = kProtocolUDP;
  std::copy(src.begin(), src.end(), at + 12);
  std::copy(dst.begin(), dst.end(), at + 16);
  Store16(at + 10, FoldChecksum(SumWords({at, kIPv4HeaderLength})));
  return SumWords({at + 12, 8}) + kProtocolUDP + static_cast<uint32_t>(udpLength);
}

// Writes a 40-byte IPv6 header for a UDP datagram of udpLength bytes (RFC
// 8200: version 6, traffic class 0, flow label 0, no extension header).
// Returns the sum of the UDP pseudo-header (RFC 8200 section 8.1:
// addresses, 32-bit upper-layer length, next header).
uint32_t WriteIPv6(uint8_t* at, const IPAddr::V6Bytes& src, const IPAddr::V6Bytes& dst, size_t udpLength) {
  std::fill_n(at, 8, 0);
  at[0] = 0x60;
  Store16(at + 4, static_cast<uint16_t>(udpLength));
  at[6] = kProtocolUDP;
  at[7] = kDefaultTTL;
  std::copy(src.begin(), src.end(), at + 8);
  std::copy(dst.begin(), dst.end(), at + 24);
  return SumWords({at + 8, 32}) + kProtocolUDP + static_cast<uint32_t>(udpLength);
}

// --- UDP -------------------------------------------------------------------

// Writes the UDP header and the payload; pseudoSum is what the IP writer
// returned.
void WriteUDP(uint8_t* at, uint16_t srcPort, uint16_t dstPort, std::span<const uint8_t> payload, uint32_t pseudoSum) {
  const size_t udpLength = kUDPHeaderLength + payload.size();
  Store16(at, srcPort);
  Store16(at + 2, dstPort);
  Store16(at + 4, static_cast<uint16_t>(udpLength));
  Store16(at + 6, 0);
  std::copy(payload.begin(), payload.end(), at + kUDPHeaderLength);
  const uint16_t checksum = FoldChecksum(SumWords({at, udpLength}, pseudoSum));
  // RFC 768: a computed 0 is sent as all ones, since 0 means "no checksum"
  // (which RFC 8200 section 8.1 forbids over IPv6).
  Store16(at + 6, checksum == 0 ? 0xFFFF : checksum);
}

}  // namespace

Result<std::vector<uint8_t>> ConstructReplyPacketIPv4(std::span<const uint8_t> srcMAC,
                                                      std::span<const uint8_t> dstMAC, VlanTag tag,
                                                      const IPAddr& srcIP, const IPAddr& dstIP,
                                                      std::span<const uint8_t> payload, uint16_t outerEtherType) {
  std::vector<uint8_t> frame;
  if (auto st = ConstructReplyPacketIPv4Into(srcMAC, dstMAC, tag, srcIP, dstIP, payload, frame, outerEtherType); !st)
    return Fail(std::move(st.error()));
  return frame;
}

Status ConstructReplyPacketIPv4Into(std::span<const uint8_t> srcMAC, std::span<const uint8_t> dstMAC, VlanTag tag,
                                    const IPAddr& srcIP, const IPAddr& dstIP, std::span<const uint8_t> payload,
                                    std::vector<uint8_t>& frame, uint16_t outerEtherType) {
  const size_t udpLength = kUDPHeaderLength + payload.size();
  if (auto st = CheckLengthField(kIPv4HeaderLength + udpLength, payload.size()); !st) return Fail(st.error());
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is taken in its 4-byte form.
  const auto src = srcIP.As4();
  if (!src) return Fail(InvalidAddress("source", "IPv4", 4));
  const auto dst = dstIP.As4();
  if (!dst) return Fail(InvalidAddress("destination", "IPv4", 4));
  if (auto st = CheckEthernet(srcMAC, dstMAC, tag); !st) return Fail(st.error());

  const size_t ipOffset = EthernetLength(tag);
  // Every byte is written below: the buffer's earlier contents never show.
  frame.resize(ipOffset + kIPv4HeaderLength + udpLength);
  WriteEthernet(frame.data(), srcMAC, dstMAC, tag, outerEtherType, kEtherTypeIPv4);
  const uint32_t pseudoSum = WriteIPv4(frame.data() + ipOffset, *src, *dst, udpLength);
  WriteUDP(frame.data() + ipOffset + kIPv4HeaderLength, DHCPv4ServerPort, DHCPv4ClientPort, payload, pseudoSum);
  return {};
}

Result<std::vector<uint8_t>> ConstructReplyPacketIPv6(std::span<const uint8_t> srcMAC,
                                                      std::span<const uint8_t> dstMAC, VlanTag tag,
                                                      const IPAddr& srcIP, const IPAddr& dstIP,
                                                      std::span<const uint8_t> payload, uint16_t outerEtherType) {
  std::vector<uint8_t> frame;
  if (auto st = ConstructReplyPacketIPv6Into(srcMAC, dstMAC, tag, srcIP, dstIP, payload, frame, outerEtherType); !st)
    return Fail(std::move(st.error()));
  return frame;
}

Status ConstructReplyPacketIPv6Into(std::span<const uint8_t> srcMAC, std::span<const uint8_t> dstMAC, VlanTag tag,
                                    const IPAddr& srcIP, const IPAddr& dstIP, std::span<const uint8_t> payload,
                                    std::vector<uint8_t>& frame, uint16_t outerEtherType) {
  const size_t udpLength = kUDPHeaderLength + payload.size();
  if (auto st = CheckLengthField(udpLength, payload.size()); !st) return Fail(st.error());
  if (!srcIP.IsValid()) return Fail(InvalidAddress("source", "IPv6", 16));
  if (!dstIP.IsValid()) return Fail(InvalidAddress("destination", "IPv6", 16));
  if (auto st = CheckEthernet(srcMAC, dstMAC, tag); !st) return Fail(st.error());

  const size_t ipOffset = EthernetLength(tag);
  // Every byte is written below: the buffer's earlier contents never show.
  frame.resize(ipOffset + kIPv6HeaderLength + udpLength);
  WriteEthernet(frame.data(), srcMAC, dstMAC, tag, outerEtherType, kEtherTypeIPv6);
  // As16 writes an IPv4 address as ::ffff:a.b.c.d.
  const uint32_t pseudoSum = WriteIPv6(frame.data() + ipOffset, srcIP.As16(), dstIP.As16(), udpLength);
  WriteUDP(frame.data() + ipOffset + kIPv6HeaderLength, DHCPv6ServerPort, DHCPv6ClientPort, payload, pseudoSum);
  return {};
}

}  // namespace tallowgate::packet
