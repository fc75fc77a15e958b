// What the fake server of the whole-program tests sends the relay.
#pragma once

#include <cstdint>
#include <vector>

#include "base/hwaddr.h"

namespace tallowgate::testing {

// The client of the whole-program tests' frames and replies.
inline const HardwareAddr kTestClient = {0x02, 0, 0, 0, 0, 0x07};

// The server's DHCPACK of yiaddr to kTestClient, customer outer.inner on d1
// (inner 0: single-tagged), for lease seconds, carrying the option 82 the
// relay of giaddr 10.100.0.1 and site "site" wrote.
std::vector<uint8_t> RelayedAck(const char* yiaddr, uint32_t lease, uint16_t outer, uint16_t inner = 0);

}  // namespace tallowgate::testing
