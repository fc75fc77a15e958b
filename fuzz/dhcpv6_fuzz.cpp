// libFuzzer entry point for the DHCPv6 codec and the relay operations on
// server input. Not part of the default build. With a clang whose standard
// library has std::expected (clang 14 here has not), from the repository
// root:
//   clang++ -std=c++2b -g -fsanitize=fuzzer,address,undefined -Isrc
//     fuzz/dhcpv6_fuzz.cpp src/dhcpv6/*.cpp src/packet/vlan.cpp
//     src/base/*.cpp -lfmt -o dhcpv6_fuzz
// Invariants checked: nothing reads out of bounds or overflows the stack,
// and a message that parses encodes back to exactly its input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dhcpv6/address.h"
#include "dhcpv6/message.h"
#include "dhcpv6/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowgate;
  using namespace tallowgate::dhcpv6;
  std::span<const uint8_t> bytes(data, size);
  auto msg = ParseMessage(bytes);
  if (!msg) return 0;
  auto encoded = EncodeMessage(*msg);
  if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  (void)InnermostMessage(*msg);
  (void)UnwrapDHCPv6(*msg);
  (void)ExtractAddresses(*msg, IPAddr());
  (void)WrapDHCPv6(std::span<const uint8_t>(data, size < 6 ? size : 6), IPAddr(), {1, 2}, "s", "d",
                   IPAddr(), *msg);
  return 0;
}
