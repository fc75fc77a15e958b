// The name of a customer's kernel VLAN link, the one text every module
// that names a customer shares: the relay creates and finds links by it,
// writes it into option 82 and the DHCPv6 Interface-ID, and the
// configuration file names customer VLANs with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallowgate {

// What every customer link name starts with.
inline constexpr std::string_view kCustomerLinkPrefix = "custs.";

// "custs.O" when inner is 0 (a single-tagged customer, or a customer VLAN
// alone), else "custs.O.I": the outer link custs.O on the downstream
// interface and, for a double-tagged customer, custs.O.I stacked on it.
std::string CustomerLinkName(uint16_t outer, uint16_t inner = 0);

}  // namespace tallowgate
