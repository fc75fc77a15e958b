// Fuzz target for the frame parser: the bytes are one raw Ethernet frame as
// captured on a customer link. A frame that parses has its fields read and
// its UDP payload run through both DHCP codecs, as the relay would.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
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
  // A packet parsed into again and again, as the capture recycles them,
  // holds what a fresh parse gives, or is left as it was.
  static std::unique_ptr<packet::VlanTaggedPacket> recycled;
  if (recycled) {
    const size_t before = recycled->Payload().size();
    auto into = packet::ParseVlanTaggedUDPInto(frame, *recycled);
    if (into.has_value() != copied.has_value()) std::abort();
    if (!into && recycled->Payload().size() != before) std::abort();
    if (into && !std::ranges::equal(recycled->Payload(), (*copied)->Payload())) std::abort();
    if (into && (recycled->Tag() != (*copied)->Tag() || recycled->SrcAddr() != (*copied)->SrcAddr())) std::abort();
  }
  if (!copied) {
    if (copied.error().Message() != moved.error().Message()) std::abort();
    return 0;
  }
  const packet::VlanTaggedPacket& p = **copied;
  if (p.Payload().size() != (*moved)->Payload().size()) std::abort();
  if (!recycled) recycled = std::move(*moved);
  (void)p.SrcMAC();
  (void)p.SrcAddr().String();
  (void)p.Tag();
  (void)p.DstPort();
  fuzz::FuzzDHCPv4(p.Payload());
  fuzz::FuzzDHCPv6(p.Payload());
  return 0;
}
