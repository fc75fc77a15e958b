// Addresses and delegated prefixes granted by a DHCPv6 REPLY, as the routes
// the relay installs for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/ipaddr.h"
#include "dhcpv6/message.h"

namespace tallowgate::dhcpv6 {

struct AddressDigest {
  IPAddr Address;     // the IA Address, or the IA Prefix as carried (not masked)
  uint8_t PrefixLen;  // 0 for an address (a /128 host route); 1..128 for a prefix
  std::chrono::seconds ValidLifetime;  // infinity (0xffffffff) as that many seconds
  IPAddr Gateway;     // absent for an address; the client's address for a prefix
};

// The routable grants of msg (the innermost message when msg is a relay
// message): nothing unless it is a REPLY. Entries come in the order IA_NA
// addresses, IA_TA addresses, IA_PD prefixes, each in message order; peerAddr
// becomes the Gateway of every prefix. Left out: entries whose valid
// lifetime is below the preferred one (RFC 8415 sections 21.6 and 21.22 tell
// clients to discard them), prefixes longer than 128, prefixes of length 0
// (a default route through a customer link), and every entry of an IA
// option that does not decode. Never fails.
std::vector<AddressDigest> ExtractAddresses(const Message& msg, const IPAddr& peerAddr);

// The addresses and delegated prefixes a client gives back: those of the
// IA_NA options (as addresses, PrefixLen 0) and of the IA_PD options (with
// their lengths) of a RELEASE or DECLINE (RFC 8415 sections 18.2.7, 18.2.8),
// in that order. Lifetimes and gateways are left empty; prefixes of length
// 0 or above 128, and IA options that do not decode, give nothing. Empty
// for any other message.
std::vector<AddressDigest> ReturnedAddresses(const Message& msg);

}  // namespace tallowgate::dhcpv6
