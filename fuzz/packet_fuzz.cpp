// Fuzz target for the frame parser: the bytes are one raw Ethernet frame as
// captured on a customer link. A frame that parses has its fields read and
// its UDP payload run through both DHCP codecs, as the relay would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "codecs.h"
#include "packet/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowgate;
  std::span<const uint8_t> frame(data, size);
  auto copied = packet::ParseVlanTaggedUDP(frame);
  // The overload that takes the buffer over must agree with the copying one.
  auto moved = packet::ParseVlanTaggedUDP(std::vector<uint8_t>(frame.begin(), frame.end()));
  if (copied.has_value() != moved.has_value()) std::abort();
  if (!copied) {
    if (copied.error().Message() != moved.error().Message()) std::abort();
    return 0;
  }
  const packet::VlanTaggedPacket& p = **copied;
  if (p.Payload().size() != (*moved)->Payload().size()) std::abort();
  (void)p.SrcMAC();
  (void)p.SrcAddr().String();
  (void)p.Tag();
  (void)p.DstPort();
  fuzz::FuzzDHCPv4(p.Payload());
  fuzz::FuzzDHCPv6(p.Payload());
  return 0;
}
