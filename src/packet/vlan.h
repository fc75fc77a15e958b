// A customer's VLAN pair and the three texts that name a customer.
//
//   VLAN text                100        100.200          (logs, option 82 Remote ID)
//   customer interface name  custs.100  custs.100.200    (kernel VLAN link names)
//   circuit-ID text          site/eth1/custs.100.200     (option 82 Circuit ID and
//                                                         DHCPv6 Interface-ID)
//
// Everything here is a pure function of its arguments, safe on any thread.
// Nothing logs; a failed read is an empty optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallowgate::packet {

// Inner VLAN id of a single-tagged customer. A second tag whose VLAN id is 0
// cannot be told apart from no second tag.
inline constexpr uint16_t NoVlanTag = 0;

inline constexpr uint16_t DHCPv4ServerPort = 67;
inline constexpr uint16_t DHCPv4ClientPort = 68;
inline constexpr uint16_t DHCPv6ServerPort = 547;
inline constexpr uint16_t DHCPv6ClientPort = 546;

// VLAN ids (the low 12 bits of a tag control field) of a frame's first and
// second tags. Priority and drop-eligible bits are not kept.
struct VlanTag {
  uint16_t Outer = 0;
  uint16_t Inner = 0;

  // "100" for a single-tagged customer, "100.200" for a double-tagged one.
  std::string String() const;
  // True exactly when Inner is NoVlanTag; Outer plays no part.
  bool IsSingleTag() const { return Inner == NoVlanTag; }

  friend bool operator==(const VlanTag&, const VlanTag&) = default;
};

// Reads a customer interface name: "custs" then one or two fields of ASCII
// digits (leading zeros allowed) with values up to 65535, joined by ".".
// VLAN ids above 4095 are accepted here; building a frame for them fails.
std::optional<VlanTag> ParseInterfaceName(std::string_view name);

// siteId + "/" + downstreamIface + "/" + CustomerLinkName (base/customer_link.h)
// of tag, concatenated
// without escaping or length limit (an empty site ID gives a leading "/").
std::string MakeCircuitId(std::string_view siteId, std::string_view downstreamIface, VlanTag tag);

// The same text written without allocating, for the client paths, which
// put it into every relayed message: its length, and the text itself at
// out (CircuitIdLength bytes of room), returning the end.
size_t CircuitIdLength(std::string_view siteId, std::string_view downstreamIface, VlanTag tag);
uint8_t* WriteCircuitId(std::string_view siteId, std::string_view downstreamIface, VlanTag tag, uint8_t* out);

// The longest VlanTag::String(), "65535.65535".
inline constexpr size_t kMaxVlanTextLength = 11;
// VlanTag::String() written at out (kMaxVlanTextLength bytes of room);
// returns the end.
uint8_t* WriteVlanText(VlanTag tag, uint8_t* out);

// A circuit-ID text split at "/". One segment is the customer interface
// name alone and two are site ID and name (the legacy forms, with no
// downstream interface); three are site ID, downstream interface and name.
struct CircuitId {
  std::string SiteID;
  std::string DownstreamIface;
  std::string InterfaceName;
};

// Splits a circuit-ID text; nullopt for four or more segments (a site ID or
// interface name holding "/"), which cannot be read back. It only splits:
// callers run ParseInterfaceName on the InterfaceName field.
std::optional<CircuitId> SplitCircuitId(std::string_view text);

// SplitCircuitId's segments as views into text, for a reader that copies
// what it keeps (every server reply passes here).
struct CircuitIdView {
  std::string_view SiteID;
  std::string_view DownstreamIface;
  std::string_view InterfaceName;
};
std::optional<CircuitIdView> SplitCircuitIdView(std::string_view text);

}  // namespace tallowgate::packet
