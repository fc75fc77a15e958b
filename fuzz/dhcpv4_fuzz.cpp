// libFuzzer entry point for the DHCPv4 codec and the option 82 reader.
// Not part of the normal build. With a clang whose libstdc++ support
// includes std::expected (clang 16 or later):
//   clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -Isrc
//     fuzz/dhcpv4_fuzz.cpp src/dhcpv4/*.cpp src/packet/vlan.cpp src/base/*.cpp -lfmt
// With g++, -DTALLOWGATE_FUZZ_REPLAY builds a main that runs the files named
// on its command line through the same entry point (to replay a crash).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>
#include <span>

#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"

using namespace tallowgate::dhcpv4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)ParseSubOptions(in);
  auto m = ParseMessage(in);
  if (!m) return 0;
  (void)MessageTypeName(m->MessageType());
  (void)ParseRelayInfo(*m);
  (void)ExtractAckDigest(*m);
  (void)ShouldForwardToClient(*m);
  (void)GetClientDestination(*m);
  (void)StripRelayInfo(*m);

  // Encoding a parsed message is a fixed point after one round.
  auto once = EncodeMessage(*m);
  auto back = ParseMessage(once);
  if (!back || EncodeMessage(*back) != once) std::abort();
  return 0;
}

#ifdef TALLOWGATE_FUZZ_REPLAY
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  return 0;
}
#endif
