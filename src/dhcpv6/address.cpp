/*
 * Turns DHCPv6 messages into route entries. ExtractAddresses unwraps relay layers with
 * InnermostMessage and handles only a REPLY. It sends the addresses of each IA_NA and IA_TA
 * through AppendAddresses and filters IA_PD prefixes inline. ReturnedAddresses reads the IA_NA and
 * IA_PD options of the message as given, with zero lifetimes.
 */
#include "dhcpv6/address.h"

namespace tallowgate::dhcpv6 {
namespace {

constexpr unsigned kMaxPrefixLen = 128;

void AppendAddresses(const std::vector<IAAddress>& addresses, std::vector<AddressDigest>& out) {
  for (const IAAddress& a : addresses) {
    // Valid 100 with preferred 200 is skipped; equal lifetimes are kept.
    if (a.ValidLifetime < a.PreferredLifetime) continue;
    out.push_back({a.Address, 0, std::chrono::seconds(a.ValidLifetime), IPAddr()});
  }
}

}  // namespace

std::vector<AddressDigest> ExtractAddresses(const Message& msg, const IPAddr& peerAddr) {
  auto inner = InnermostMessage(msg);
  // A relay layer with no Relay Message option, or one that fails to parse, also gives an empty
  // list.
  if (!inner || inner->Type() != MsgReply) return {};

  // An IA option that does not decode gives nothing at all: routing part of
  // a malformed IA could route addresses the server never meant to grant.
  std::vector<AddressDigest> out;
  for (const Option* o : inner->FindOptions(OptIANA))
    if (auto ia = DecodeIANA(o->Data)) AppendAddresses(ia->Addresses, out);
  for (const Option* o : inner->FindOptions(OptIATA))
    if (auto ia = DecodeIATA(o->Data)) AppendAddresses(ia->Addresses, out);
  for (const Option* o : inner->FindOptions(OptIAPD)) {
    auto ia = DecodeIAPD(o->Data);
    if (!ia) continue;
    for (const IAPrefix& p : ia->Prefixes) {
      if (p.ValidLifetime < p.PreferredLifetime) continue;
      // PrefixLength is carried as a byte, so values 129 to 255 can reach here.
      if (p.PrefixLength > kMaxPrefixLen) continue;
      // Length 0 would be ::/0: a default route towards one customer.
      if (p.PrefixLength == 0) continue;
      out.push_back({p.Prefix, p.PrefixLength, std::chrono::seconds(p.ValidLifetime), peerAddr});
    }
  }
  return out;
}

std::vector<AddressDigest> ReturnedAddresses(const Message& msg) {
  // msg is not unwrapped, so a RELAY-FORW carrying a RELEASE gives nothing.
  if (msg.Type() != MsgRelease && msg.Type() != MsgDecline) return {};
  std::vector<AddressDigest> out;
  for (const Option* o : msg.FindOptions(OptIANA))
    if (auto ia = DecodeIANA(o->Data))
      for (const IAAddress& a : ia->Addresses) out.push_back({a.Address, 0, std::chrono::seconds(0), IPAddr()});
  for (const Option* o : msg.FindOptions(OptIAPD)) {
    auto ia = DecodeIAPD(o->Data);
    if (!ia) continue;
    for (const IAPrefix& p : ia->Prefixes)
      if (p.PrefixLength > 0 && p.PrefixLength <= kMaxPrefixLen)
        out.push_back({p.Prefix, p.PrefixLength, std::chrono::seconds(0), IPAddr()});
  }
  return out;
}

}  // namespace tallowgate::dhcpv6
