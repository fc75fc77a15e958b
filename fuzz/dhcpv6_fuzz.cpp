// Fuzz target for the DHCPv6 codec and the relay operations on server
// input: the bytes are one DHCPv6 message (a client's, or a server's
// Relay-Reply). See fuzz/README.md for building and running it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tallowgate::fuzz::FuzzDHCPv6(std::span<const uint8_t>(data, size));
  return 0;
}
