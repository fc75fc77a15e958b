// What the fuzz targets do with one DHCPv4 or DHCPv6 message: every parser
// and relay operation that sees customer or server bytes, and the round-trip
// invariants of the codecs. Shared by the codec targets and packet_fuzz,
// which feeds them the payloads of the frames it manages to parse.
//
// A broken invariant calls std::abort(), which the fuzzer records as a crash.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/ipaddr.h"
#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"
#include "dhcpv6/address.h"
#include "dhcpv6/message.h"
#include "dhcpv6/relay.h"

namespace tallowgate::fuzz {

inline void FuzzDHCPv4(std::span<const uint8_t> in) {
  using namespace tallowgate::dhcpv4;
  (void)ParseSubOptions(in);
  auto m = ParseMessage(in);
  // The client path's writer, into a buffer that holds the previous input's
  // message, gives what parsing and adding the relay information gives.
  static std::vector<uint8_t> reused;
  const IPAddr giaddr = IPAddr::V4(10, 1, 0, 1);
  auto type = RelayClientRequestInto(in, giaddr, {100, 200}, "s", "d", reused);
  if (type.has_value() != m.has_value()) std::abort();
  if (!m) {
    // The reply path's reader fails where the parser does.
    if (ReadReply(in)) std::abort();
    return;
  }
  Message relayed = *m;
  if (*type != m->MessageType() || *AddRelayInfo(relayed, giaddr, {100, 200}, "s", "d") != reused) std::abort();
  (void)MessageTypeName(m->MessageType());
  (void)ParseRelayInfo(*m);
  (void)ExtractAckDigest(*m);
  (void)ShouldForwardToClient(*m);
  (void)GetClientDestination(*m);
  (void)StripRelayInfo(*m);

  // The reply path reads in place what the decoded message holds, and
  // writes, into a buffer that holds the previous input's message, what
  // encoding it without option 82 gives.
  auto view = ReadReply(in);
  static std::vector<uint8_t> reply;
  if (!view || !EncodeWithoutRelayInfoInto(in, reply)) std::abort();
  Message stripped = *m;
  stripped.Options.erase(OptionRelayAgentInfo);
  const ClientDestinationView dest = GetClientDestination(*view);
  const ClientDestination want = GetClientDestination(*m);
  if (reply != EncodeMessage(stripped) || view->MessageType != m->MessageType() ||
      ParseRelayInfo(*view) != ParseRelayInfo(*m) || ExtractAckDigest(*view) != ExtractAckDigest(*m) ||
      ShouldForwardToClient(*view) != ShouldForwardToClient(*m) || dest.IP != want.IP ||
      !std::equal(dest.MAC.begin(), dest.MAC.end(), want.MAC.begin(), want.MAC.end()))
    std::abort();

  // Encoding a parsed message is a fixed point after one round.
  auto once = EncodeMessage(*m);
  auto back = ParseMessage(once);
  if (!back || EncodeMessage(*back) != once) std::abort();
}

inline void FuzzDHCPv6(std::span<const uint8_t> in) {
  using namespace tallowgate::dhcpv6;
  auto msg = ParseMessage(in);
  if (!msg) return;
  // The client path's Relay-Forward, written from the bytes into a buffer
  // that holds the previous input's, is the one written from the message.
  if (CheckMessage(in)) {
    static std::vector<uint8_t> reused;
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    auto st = EncodeRelayForwardInto(mac, IPAddr(), {1, 2}, "s", "d", IPAddr(), in, reused);
    auto fresh = EncodeRelayForward(mac, IPAddr(), {1, 2}, "s", "d", IPAddr(), *msg);
    if (st.has_value() != fresh.has_value() || (fresh && *fresh != reused)) std::abort();
  }
  // A message that parses encodes back to exactly its input.
  auto encoded = EncodeMessage(*msg);
  if (!std::equal(encoded.begin(), encoded.end(), in.begin(), in.end())) std::abort();
  (void)MessageTypeName(msg->Type());
  (void)InnermostMessage(*msg);
  (void)UnwrapDHCPv6(*msg);
  (void)ShouldForwardToClient(*msg);
  (void)ExtractAddresses(*msg, IPAddr());
  for (const Option& o : msg->Options()) {
    if (o.Code == 3) (void)DecodeIANA(o.Data);  // RFC 8415 IA_NA
    if (o.Code == 4) (void)DecodeIATA(o.Data);  // IA_TA
    if (o.Code == 25) (void)DecodeIAPD(o.Data);  // IA_PD
  }
  (void)WrapDHCPv6(in.first(std::min<size_t>(in.size(), 6)), IPAddr(), {1, 2}, "s", "d", IPAddr(),
                   *msg);
}

}  // namespace tallowgate::fuzz
