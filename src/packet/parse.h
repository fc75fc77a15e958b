// Parsing of VLAN-tagged client frames as captured on a downstream
// interface: Ethernet, one or more 802.1Q (0x8100) or 802.1ad (0x88A8) tags,
// IPv4 or IPv6, UDP.
//
// ParseVlanTaggedUDP is a pure function, safe on any thread. No checksum is
// verified and the IP version field is not examined; every frame that the
// capture filter passes has this layout.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"
#include "packet/vlan.h"

namespace tallowgate::packet {

// The four ways a frame is rejected; compare with err.Is(...).
inline const ErrorKind ErrFrameTooShort{"ethernet frame too short"};   // < 14 bytes
inline const ErrorKind ErrNotVlanTagged{"packet is not VLAN-tagged"};  // no complete first tag
inline const ErrorKind ErrNotUDP{"packet is not UDP"};                 // IP, but no usable UDP
inline const ErrorKind ErrMalformed{"malformed packet"};               // neither IPv4 nor IPv6

// One parsed client frame. It owns a private copy of the frame; the views it
// returns point into that copy and live as long as the packet, or until it
// is parsed into again (ParseVlanTaggedUDPInto, which only its owner may
// call). Otherwise immutable, so it may be handed between threads (as a
// unique_ptr through the capture's queues) and read from any thread.
class VlanTaggedPacket {
 public:
  VlanTaggedPacket(const VlanTaggedPacket&) = delete;
  VlanTaggedPacket& operator=(const VlanTaggedPacket&) = delete;

  // Ethernet source address, 6 bytes.
  std::span<const uint8_t> SrcMAC() const { return std::span(frame_).subspan(6, 6); }
  // Source address of the IP header: IPv4 (4 bytes) or IPv6 (16 bytes).
  IPAddr SrcAddr() const {
    return IPAddr::FromBytes(std::span(frame_).subspan(srcAddrOffset_, srcAddrLength_));
  }
  VlanTag Tag() const { return tag_; }
  // The EtherType that opens the outer tag: 0x8100 (802.1Q) or 0x88A8
  // (802.1ad), as the access network sent it.
  uint16_t OuterEtherType() const { return static_cast<uint16_t>(frame_[12] << 8 | frame_[13]); }
  uint16_t DstPort() const { return dstPort_; }
  // The UDP payload (a DHCPv4 or DHCPv6 message), bounded by the UDP length.
  std::span<const uint8_t> Payload() const {
    return std::span(frame_).subspan(payloadOffset_, payloadLength_);
  }

 private:
  friend class FrameParser;
  VlanTaggedPacket() = default;

  std::vector<uint8_t> frame_;
  VlanTag tag_;
  uint16_t dstPort_ = 0;
  uint8_t srcAddrLength_ = 0;
  uint32_t srcAddrOffset_ = 0;
  uint32_t payloadOffset_ = 0;
  uint32_t payloadLength_ = 0;
};

// Parses one raw Ethernet frame (without frame check sequence). Returns a
// new packet, or exactly one of the four errors above. The frame is copied
// once; the caller may reuse its buffer as soon as the call returns.
Result<std::unique_ptr<VlanTaggedPacket>> ParseVlanTaggedUDP(std::span<const uint8_t> frame);

// The same, taking over a buffer the caller no longer needs instead of
// copying it (the capture's reader hands its frames over this way).
Result<std::unique_ptr<VlanTaggedPacket>> ParseVlanTaggedUDP(std::vector<uint8_t>&& frame);

// The same into a packet made before, which then holds exactly what
// ParseVlanTaggedUDP(frame) would return and nothing of its previous frame.
// The frame is copied into the packet's own buffer, which allocates only
// when the frame is longer than any it held before. On failure (the same
// four errors) the packet is left as it was.
Status ParseVlanTaggedUDPInto(std::span<const uint8_t> frame, VlanTaggedPacket& packet);

}  // namespace tallowgate::packet
