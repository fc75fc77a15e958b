// Hardware (link-layer) addresses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallowgate {

using HardwareAddr = std::vector<uint8_t>;

// Reads 6, 8 or 20 bytes written as groups of two hex digits joined by ":"
// throughout or "-" throughout, or as groups of four hex digits joined by
// "."; either case of hex digit.
Result<HardwareAddr> ParseMAC(std::string_view text);

// Two lower-case hex digits per byte joined by ":"; empty for no bytes.
std::string MacString(std::span<const uint8_t> addr);

}  // namespace tallowgate
