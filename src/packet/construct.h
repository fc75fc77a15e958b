// Reply frames to clients: Ethernet, one or two VLAN tags, IPv4 or IPv6,
// UDP from the server port to the client port, and the DHCP message.
//
//   dstMAC srcMAC outer TPID | outer TCI | [8100 | inner TCI] | 0800/86DD | IP | UDP | payload
//
// The outer tag opens with the EtherType the caller gives: 0x8100 (802.1Q)
// or, where the access network carries service tags, 0x88A8 (802.1ad), for
// a single-tagged customer's one tag too. The inner tag is always 802.1Q
// (the customer tag of IEEE 802.1ad), whatever the client's own frames
// carried; it is left out for a single-tagged customer, and priority and
// drop-eligible bits are 0. IPv4 has no options, TTL 64 and DF
// clear; IPv6 has no extension headers and hop limit 64. The UDP checksum
// covers the pseudo-header of the family in use and is never 0 (RFC 768,
// RFC 8200 section 8.1). No frame check sequence: the interface adds it.
//
// Each layer has one writer in construct.cpp, and the two functions below
// compose them. Pure functions of their arguments, safe on any thread; the
// returned bytes belong to the caller. Nothing is written unless every
// argument is usable: the checks run innermost layer first (the payload's
// length, the addresses, the tags, the MACs), and the first failure is
// returned.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"
#include "base/vlan_protocol.h"
#include "packet/vlan.h"

namespace tallowgate::packet {

// DHCPv4 reply, UDP 67 -> 68. srcIP and dstIP must be IPv4 or IPv4-mapped
// IPv6; the MACs 6 bytes; the VLAN ids at most 4095; the datagram must fit
// the IPv4 total length field. outerEtherType opens the outer tag.
Result<std::vector<uint8_t>> ConstructReplyPacketIPv4(std::span<const uint8_t> srcMAC,
                                                      std::span<const uint8_t> dstMAC, VlanTag tag,
                                                      const IPAddr& srcIP, const IPAddr& dstIP,
                                                      std::span<const uint8_t> payload,
                                                      uint16_t outerEtherType = kEtherTypeDot1Q);

// The same written into frame in place of what it held (its capacity kept,
// so a buffer reused from reply to reply stops allocating). On failure
// frame is left as it was.
Status ConstructReplyPacketIPv4Into(std::span<const uint8_t> srcMAC, std::span<const uint8_t> dstMAC, VlanTag tag,
                                    const IPAddr& srcIP, const IPAddr& dstIP, std::span<const uint8_t> payload,
                                    std::vector<uint8_t>& frame, uint16_t outerEtherType = kEtherTypeDot1Q);

// DHCPv6 reply, UDP 547 -> 546. An IPv4 address is written in its
// IPv4-mapped form ::ffff:a.b.c.d; an absent address fails. Otherwise as
// above, with the IPv6 payload length field as the limit.
Result<std::vector<uint8_t>> ConstructReplyPacketIPv6(std::span<const uint8_t> srcMAC,
                                                      std::span<const uint8_t> dstMAC, VlanTag tag,
                                                      const IPAddr& srcIP, const IPAddr& dstIP,
                                                      std::span<const uint8_t> payload,
                                                      uint16_t outerEtherType = kEtherTypeDot1Q);
// The same written into frame, as ConstructReplyPacketIPv4Into writes.
Status ConstructReplyPacketIPv6Into(std::span<const uint8_t> srcMAC, std::span<const uint8_t> dstMAC, VlanTag tag,
                                    const IPAddr& srcIP, const IPAddr& dstIP, std::span<const uint8_t> payload,
                                    std::vector<uint8_t>& frame, uint16_t outerEtherType = kEtherTypeDot1Q);

}  // namespace tallowgate::packet
