// Reply frames to clients: Ethernet, one or two 802.1Q tags, IPv4 or IPv6,
// UDP from the server port to the client port, and the DHCP message.
//
//   dstMAC srcMAC 8100 | outer TCI | [8100 | inner TCI] | 0800/86DD | IP | UDP | payload
//
// Both tags are written as 802.1Q (0x8100), whatever the client's own frames
// carried; the inner tag is left out when tag.IsSingleTag(). Priority and
// drop-eligible bits are 0. IPv4: no options, TTL 64, DF clear, header
// checksum. IPv6: no extension headers, hop limit 64. UDP length and
// checksum over the pseudo-header of the IP family in use. No frame check
// sequence (the interface adds it).
//
// Pure functions of their arguments, safe on any thread. The returned bytes
// belong to the caller and share no storage with the arguments.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"
#include "packet/vlan.h"

namespace tallowgate::packet {

// UDP 67 -> 68. srcIP and dstIP must be IPv4 or IPv4-mapped IPv6.
// Failures, the first met in this order:
//   "payload of %d bytes is too long for a UDP datagram"
//   "Invalid source IPv4 address (wrong length of 0 bytes instead of 4)"
//   "Invalid destination IPv4 address (wrong length of 0 bytes instead of 4)"
//   "vlan identifier %v is too high"   (inner tag checked before outer)
//   "invalid dst MAC: %v"              (not exactly 6 bytes)
//   "invalid src MAC: %v"
Result<std::vector<uint8_t>> ConstructReplyPacketIPv4(std::span<const uint8_t> srcMAC,
                                                      std::span<const uint8_t> dstMAC, VlanTag tag,
                                                      const IPAddr& srcIP, const IPAddr& dstIP,
                                                      std::span<const uint8_t> payload);

// UDP 547 -> 546. An IPv4 address is written as ::ffff:a.b.c.d; an absent
// one fails with "Invalid source IPv6 address (wrong length of 0 bytes
// instead of 16)" or the destination form; otherwise as above.
Result<std::vector<uint8_t>> ConstructReplyPacketIPv6(std::span<const uint8_t> srcMAC,
                                                      std::span<const uint8_t> dstMAC, VlanTag tag,
                                                      const IPAddr& srcIP, const IPAddr& dstIP,
                                                      std::span<const uint8_t> payload);

// The construction behind both; isIPv4 picks the EtherType after the last
// tag, the IP header and the UDP ports.
Result<std::vector<uint8_t>> ConstructReplyPacket(std::span<const uint8_t> srcMAC,
                                                  std::span<const uint8_t> dstMAC, VlanTag tag,
                                                  const IPAddr& srcIP, const IPAddr& dstIP,
                                                  std::span<const uint8_t> payload, bool isIPv4);

}  // namespace tallowgate::packet
