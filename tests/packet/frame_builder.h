// Small byte fixtures for client frames: each layer is written out by hand
// so a test shows exactly which bytes it feeds the parser or the kernel.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tallowgate::packet::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

inline const Bytes kBroadcastMAC{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline const Bytes kClientMAC{0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
inline const Bytes kClientIPv4{192, 0, 2, 10};
inline const Bytes kClientIPv6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
inline const Bytes kAllDhcpAgentsIPv6{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2};

inline Bytes Ethernet(uint16_t type, const Bytes& src = kClientMAC) { return kBroadcastMAC + src + U16(type); }

// One tag: tag control information, then the type of what follows.
inline Bytes Tag(uint16_t tci, uint16_t next) { return U16(tci) + U16(next); }

// UDP header to dstPort, from the client port of the same family (68, or
// 546 for 547) or srcPort when given. The length field is 8 + payload
// unless given.
inline Bytes Udp(uint16_t dstPort, const Bytes& payload, int lengthField = -1, int srcPort = -1) {
  uint16_t length = lengthField >= 0 ? static_cast<uint16_t>(lengthField)
                                     : static_cast<uint16_t>(8 + payload.size());
  uint16_t src = srcPort >= 0 ? static_cast<uint16_t>(srcPort) : dstPort == 547 ? 546 : 68;
  return U16(src) + U16(dstPort) + U16(length) + U16(0) + payload;
}

// IPv4 header with correct total length, DF clear, TTL 64, source
// kClientIPv4, destination 255.255.255.255. flagsAndOffset is the 16-bit
// flags/fragment-offset field; options must be a multiple of 4 bytes.
inline Bytes IPv4(const Bytes& body, uint8_t protocol = 17, const Bytes& options = {},
                  uint16_t flagsAndOffset = 0) {
  uint8_t ihl = static_cast<uint8_t>(5 + options.size() / 4);
  uint16_t total = static_cast<uint16_t>(ihl * 4 + body.size());
  Bytes header = Bytes{static_cast<uint8_t>(0x40 | ihl), 0} + U16(total) + U16(0) +
                 U16(flagsAndOffset) + Bytes{64, protocol} + U16(0) + kClientIPv4 +
                 Bytes{255, 255, 255, 255};
  return header + options + body;
}

// IPv6 fixed header from kClientIPv6 to ff02::1:2; the payload length is the
// body's unless given.
inline Bytes IPv6(const Bytes& body, uint8_t nextHeader = 17, int payloadLength = -1) {
  uint16_t length = payloadLength >= 0 ? static_cast<uint16_t>(payloadLength)
                                       : static_cast<uint16_t>(body.size());
  return Bytes{0x60, 0, 0, 0} + U16(length) + Bytes{nextHeader, 64} + kClientIPv6 +
         kAllDhcpAgentsIPv6 + body;
}

// A payload whose bytes count up, so a shifted or truncated view shows.
inline Bytes Counting(size_t n, uint8_t first = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Ethernet pads frames below 60 bytes (without FCS) with zeros.
inline Bytes Padded(Bytes frame, size_t minimum = 60) {
  if (frame.size() < minimum) frame.resize(minimum, 0);
  return frame;
}

}  // namespace tallowgate::packet::testing
