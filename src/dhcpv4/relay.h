// Relay agent information (option 82, RFC 3046) and the facts the relay
// takes from server replies.
//
// Requests leave with giaddr set and an option 82 that names where the
// client sits (site, downstream interface, VLAN pair); the server echoes
// option 82, and the reply alone then tells where it must be delivered. No
// state is kept between a request and its reply.
//
// All functions are pure apart from AddRelayInfo changing its argument;
// none logs. The relay's event-loop thread is their only caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hwaddr.h"
#include "base/ipaddr.h"
#include "dhcpv4/message.h"
#include "packet/vlan.h"

namespace tallowgate::dhcpv4 {

// What a reply's option 82 says about its client.
struct RelayInfo {
  packet::VlanTag Tag;
  // Empty for the one-segment legacy circuit ID.
  std::string SiteID;
  // Empty for both legacy forms; the caller then finds the interface from
  // the customer interface.
  std::string DownstreamIface;
  // The customer interface name segment as received (custs.0100 stays so).
  std::string InterfaceName;

  friend bool operator==(const RelayInfo&, const RelayInfo&) = default;
};

// The facts of a DHCPACK needed for the client's route.
struct AckDigest {
  IPAddr YIAddr;
  IPAddr SIAddr;
  // Option 51; zero when absent or not exactly 4 bytes.
  std::chrono::seconds LeaseTime{0};
  IPAddr GIAddr;

  friend bool operator==(const AckDigest&, const AckDigest&) = default;
};

// The address a client gives back: ciaddr of a DHCPRELEASE, the requested
// address (option 50, exactly 4 bytes) of a DHCPDECLINE (RFC 2131 section
// 4.4.3, 4.4.6). None for other messages, and when the field is 0.0.0.0.
std::optional<IPAddr> ReturnedAddress(const Message& msg);

// Sets msg's giaddr to giaddr (IPv4 or IPv4-mapped; anything else leaves it
// absent, written 0.0.0.0), replaces any option 82 with one holding only
// Circuit ID = MakeCircuitId(siteID, downstreamIface, tag) and Remote ID =
// tag.String(), and returns msg encoded. hops and all other fields are left
// alone. msg is changed. Never fails; the Result is for callers' uniformity.
Result<std::vector<uint8_t>> AddRelayInfo(Message& msg, const IPAddr& giaddr, packet::VlanTag tag,
                                          std::string_view siteID, std::string_view downstreamIface);

// What AddRelayInfo returns for ParseMessage(data), with the message type,
// written from the bytes (see ReencodeRequest). Fails as ParseMessage does.
// The relay's client path sends this.
Result<Reencoded> RelayClientRequest(std::span<const uint8_t> data, const IPAddr& giaddr, packet::VlanTag tag,
                                     std::string_view siteID, std::string_view downstreamIface);
// The same written into out in place of what it held, as
// ReencodeRequestInto does; returns the message type. Allocates nothing
// once out's capacity suffices (the option 82 value is built on the stack
// unless its Circuit ID needs more than one sub-option).
Result<uint8_t> RelayClientRequestInto(std::span<const uint8_t> data, const IPAddr& giaddr, packet::VlanTag tag,
                                       std::string_view siteID, std::string_view downstreamIface,
                                       std::vector<uint8_t>& out);

// Reads option 82's Circuit ID as a circuit-ID text of one to three
// segments whose last is a customer interface name. nullopt when option 82
// is missing or unreadable, the Circuit ID is missing or empty, or the text
// is not of that form. Other sub-options are ignored.
std::optional<RelayInfo> ParseRelayInfo(const Message& msg);
// The same for a reply read in place.
std::optional<RelayInfo> ParseRelayInfo(const ReplyView& reply);

// An independent copy of msg (made by encoding and parsing back, so it has
// the codec's normal form) without option 82. Should the copy fail to parse,
// msg itself is returned unchanged.
Message StripRelayInfo(const Message& msg);

// The digest of a DHCPACK; nullopt for any other message type.
std::optional<AckDigest> ExtractAckDigest(const Message& msg);
std::optional<AckDigest> ExtractAckDigest(const ReplyView& reply);

// True for DHCPOFFER, DHCPACK and DHCPNAK; false otherwise, a missing or
// malformed option 53 included.
bool ShouldForwardToClient(const Message& msg);
bool ShouldForwardToClient(const ReplyView& reply);

struct ClientDestination {
  IPAddr IP;
  HardwareAddr MAC;

  friend bool operator==(const ClientDestination&, const ClientDestination&) = default;
};

// With the broadcast flag set: 255.255.255.255 and ff:ff:ff:ff:ff:ff (RFC
// 2131 section 4.1). Otherwise yiaddr and chaddr; for a reply without yiaddr
// and for a DHCPNAK, ciaddr and chaddr when ciaddr is set, else the
// broadcast addresses. Never 0.0.0.0.
ClientDestination GetClientDestination(const Message& msg);
// The same for a reply read in place, its MAC a view into the reply's
// chaddr or of a static broadcast address.
struct ClientDestinationView {
  IPAddr IP;
  std::span<const uint8_t> MAC;
};
ClientDestinationView GetClientDestination(const ReplyView& reply);

}  // namespace tallowgate::dhcpv4
