// The two tag protocols of a VLAN-tagged frame, by the EtherType (TPID)
// that opens each tag: the one vocabulary of the configuration, the frames
// and the kernel's VLAN links (IFLA_VLAN_PROTOCOL carries the same value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallowgate {

// IEEE 802.1Q customer tag (C-tag): the kernel's default for a VLAN link.
inline constexpr uint16_t kEtherTypeDot1Q = 0x8100;
// IEEE 802.1ad service tag (S-tag): the outer tag of many access networks.
inline constexpr uint16_t kEtherTypeDot1AD = 0x88A8;

// "802.1Q" or "802.1ad", the spellings of the configuration file; any other
// EtherType as "0x9100".
std::string VlanProtocolName(uint16_t etherType);

// The EtherType of "802.1Q" or "802.1ad", spelled exactly so; nullopt for
// any other text.
std::optional<uint16_t> ParseVlanProtocol(std::string_view name);

}  // namespace tallowgate
