// Fuzz target for the DHCPv4 codec and the option 82 reader: the bytes are
// one DHCPv4 message, as a client or a server would send it. See
// fuzz/README.md for building and running it (scripts/fuzz.sh).
#include <cstddef>
#include <cstdint>
#include <span>

#include "codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tallowgate::fuzz::FuzzDHCPv4(std::span<const uint8_t>(data, size));
  return 0;
}
