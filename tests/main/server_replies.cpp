/*
 * Builds the DHCPACK the whole-program tests hand the relay as the server's reply, already
 * carrying the relay's option 82.
 */
#include "main/server_replies.h"

#include "base/ipaddr.h"
#include "dhcpv4/message.h"
#include "dhcpv4/relay.h"

namespace tallowgate::testing {

std::vector<uint8_t> RelayedAck(const char* yiaddr, uint32_t lease, uint16_t outer, uint16_t inner) {
  dhcpv4::Message m;
  m.Op = 2, m.HType = 1, m.Xid = 0x4242;
  m.CHAddr = kTestClient;
  m.YIAddr = *IPAddr::Parse(yiaddr);
  m.Options[dhcpv4::OptionMessageType] = {dhcpv4::MessageTypeAck};
  // The lease goes big-endian in four bytes: 600 (0x258) becomes 0, 0, 0x02, 0x58.
  m.Options[dhcpv4::OptionLeaseTime] = {uint8_t(lease >> 24), uint8_t(lease >> 16), uint8_t(lease >> 8),
                                        uint8_t(lease)};
  return *dhcpv4::AddRelayInfo(m, IPAddr::V4(10, 100, 0, 1), {outer, inner}, "site", "d1");
}

}  // namespace tallowgate::testing
