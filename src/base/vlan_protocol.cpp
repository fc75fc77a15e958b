/*
 * Maps the two VLAN tag EtherTypes to their configuration names and back.
 */
#include "base/vlan_protocol.h"

#include <fmt/format.h>

namespace tallowgate {

std::string VlanProtocolName(uint16_t etherType) {
  if (etherType == kEtherTypeDot1Q) return "802.1Q";
  if (etherType == kEtherTypeDot1AD) return "802.1ad";
  // "{:#06x}" writes 0x followed by four hex digits: 0x9100 becomes "0x9100".
  return fmt::format("{:#06x}", etherType);
}

std::optional<uint16_t> ParseVlanProtocol(std::string_view name) {
  if (name == "802.1Q") return kEtherTypeDot1Q;
  if (name == "802.1ad") return kEtherTypeDot1AD;
  return std::nullopt;
}

}  // namespace tallowgate
