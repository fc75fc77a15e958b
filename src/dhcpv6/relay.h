// Relay-Forward and Relay-Reply: the relay agent's side of RFC 8415
// section 19, carrying the customer's place in an Interface-ID option
// (RFC 8415 section 21.18) and the client's MAC in a Client Link-Layer
// Address option (RFC 6939), which the server is asked to echo back with an
// Echo Request option (RFC 4994).
//
// All functions are pure, log nothing and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hwaddr.h"
#include "base/ipaddr.h"
#include "dhcpv6/message.h"
#include "packet/vlan.h"

namespace tallowgate::dhcpv6 {

// A server-to-client message type (ADVERTISE, REPLY, RECONFIGURE) arrived
// from the customer side. The client path drops such a message silently.
inline const ErrorKind ErrDiscardMessage{"message type must be discarded by relay agent"};
// A Relay-Reply without a usable Interface-ID.
inline const ErrorKind ErrMissingRequired{"missing required option"};
// A RELAY-FORW from the customer side already carries hop-count 255, so the
// Relay-Forward around it cannot count one more hop in the 8-bit field.
inline const ErrorKind ErrHopCountLimit{"hop-count limit reached"};

// What a Relay-Reply says about its client.
struct RelayInfo {
  packet::VlanTag Tag;
  std::string SiteID;           // empty for a one-part Interface-ID
  std::string DownstreamIface;  // empty unless the Interface-ID has three parts
  std::string InterfaceName;    // custs.O or custs.O.I
  IPAddr PeerAddr;              // outermost peer-address: where the reply goes
  std::optional<HardwareAddr> ClientMAC;  // 6 bytes, from an echoed option 79
  Message InnerMessage;         // the server's message, all relay layers removed
};

// Builds the Relay-Forward for a client's message: msg-type RELAY-FORW,
// hop-count 0 (or the relayed RELAY-FORW/RELAY-REPL's hop-count + 1),
// link-address linkAddr (:: when absent), peer-address peerAddr, and the
// options Relay Message (msg), Interface-ID (siteID/downstreamIface/custs.O[.I]),
// Client Link-Layer Address (type 1, clientMAC) and Echo Request (79), in
// that order.
// Fails with ErrDiscardMessage for ADVERTISE, REPLY and RECONFIGURE; with
// ErrHopCountLimit for a relay message whose hop-count is 255; and when the
// encoded msg or the Interface-ID text would not fit in an option (more
// than 65535 bytes) rather than cutting either short.
Result<Message> WrapDHCPv6(std::span<const uint8_t> clientMAC, const IPAddr& peerAddr,
                           packet::VlanTag tag, std::string_view siteID,
                           std::string_view downstreamIface, const IPAddr& linkAddr,
                           const Message& msg);

// EncodeMessage of what WrapDHCPv6 builds, written straight into one buffer;
// fails as WrapDHCPv6 does. The relay's client path sends this.
Result<std::vector<uint8_t>> EncodeRelayForward(std::span<const uint8_t> clientMAC, const IPAddr& peerAddr,
                                                packet::VlanTag tag, std::string_view siteID,
                                                std::string_view downstreamIface, const IPAddr& linkAddr,
                                                const Message& msg);
// The same for a client's message as received, written without building a
// Message. Precondition: msg passes CheckMessage (its bytes are then the
// encoding of ParseMessage(msg)).
Result<std::vector<uint8_t>> EncodeRelayForward(std::span<const uint8_t> clientMAC, const IPAddr& peerAddr,
                                                packet::VlanTag tag, std::string_view siteID,
                                                std::string_view downstreamIface, const IPAddr& linkAddr,
                                                std::span<const uint8_t> msg);

// The same written into out in place of what it held (its capacity kept,
// so a buffer reused from message to message stops allocating). On
// failure out's contents are unspecified.
Status EncodeRelayForwardInto(std::span<const uint8_t> clientMAC, const IPAddr& peerAddr, packet::VlanTag tag,
                              std::string_view siteID, std::string_view downstreamIface, const IPAddr& linkAddr,
                              std::span<const uint8_t> msg, std::vector<uint8_t>& out);

// Takes a server's Relay-Reply apart. The Interface-ID, the Client
// Link-Layer Address and the peer-address come from the outermost layer;
// InnerMessage is the client/server message inside all layers. Checked in
// this order, each its own failure: the message must be a relay message,
// then a Relay-Reply; it must carry a non-empty Interface-ID
// (ErrMissingRequired otherwise, RFC 8415 section 21.18 makes the server
// echo it) that splits into at most three parts and ends in a customer
// interface name; InnermostMessage's failure comes back unchanged.
Result<RelayInfo> UnwrapDHCPv6(const Message& msg);

// True for the types that travel only from server to client: ADVERTISE,
// REPLY and RECONFIGURE.
bool ShouldForwardToClient(const Message& msg);

}  // namespace tallowgate::dhcpv6
