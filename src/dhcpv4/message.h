// DHCPv4 message codec (RFC 2131 header, RFC 2132 options, RFC 3396 long
// options, RFC 3046 relay agent sub-options).
//
// The relay never forwards the bytes it received: every message is parsed
// into a Message and encoded again, so these rules decide what goes on the
// wire. Parsing reads only inside the given span and reports every malformed
// input as an Error; encoding cannot fail.
//
// All functions are pure and may be called from any thread; a Message is a
// plain value owned by whoever holds it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/hwaddr.h"
#include "base/ipaddr.h"

namespace tallowgate::dhcpv4 {

// Option codes the relay looks at.
inline constexpr uint8_t OptionPad = 0;
inline constexpr uint8_t OptionRequestedIP = 50;
inline constexpr uint8_t OptionLeaseTime = 51;
inline constexpr uint8_t OptionOverload = 52;  // carried, never interpreted
inline constexpr uint8_t OptionMessageType = 53;
inline constexpr uint8_t OptionRelayAgentInfo = 82;
inline constexpr uint8_t OptionEnd = 255;

// Relay agent information sub-options (RFC 3046 section 2.0).
inline constexpr uint8_t SubOptionCircuitID = 1;
inline constexpr uint8_t SubOptionRemoteID = 2;

// Message types (option 53 values, RFC 2132 section 9.6).
inline constexpr uint8_t MessageTypeDiscover = 1;
inline constexpr uint8_t MessageTypeOffer = 2;
inline constexpr uint8_t MessageTypeRequest = 3;
inline constexpr uint8_t MessageTypeDecline = 4;
inline constexpr uint8_t MessageTypeAck = 5;
inline constexpr uint8_t MessageTypeNak = 6;
inline constexpr uint8_t MessageTypeRelease = 7;
inline constexpr uint8_t MessageTypeInform = 8;

// The broadcast bit of flags (RFC 2131 figure 2).
inline constexpr uint16_t FlagBroadcast = 0x8000;

// Fixed header length before the magic cookie, and the minimum length of an
// encoded message (RFC 2131 section 2: a relay must accept 300-byte BOOTP
// messages, and some clients drop anything shorter).
inline constexpr size_t HeaderLength = 236;
inline constexpr size_t MinMessageLength = 300;

using OptionMap = std::map<uint8_t, std::vector<uint8_t>>;

struct Message {
  uint8_t Op = 0;
  uint8_t HType = 0;
  uint8_t Hops = 0;
  uint32_t Xid = 0;
  uint16_t Secs = 0;
  uint16_t Flags = 0;
  // Parsed messages hold 4-byte addresses. When encoding, an absent address
  // (or one without an IPv4 form) is written as 0.0.0.0.
  IPAddr CIAddr, YIAddr, SIAddr, GIAddr;
  // The first hlen bytes of the chaddr field, at most 16.
  HardwareAddr CHAddr;
  // Up to the first zero byte of their fields.
  std::string SName, File;
  // One entry per option code, values of repeated codes already joined.
  // Pad (0) and End (255) never appear after parsing and are never encoded.
  std::map<uint8_t, std::vector<uint8_t>> Options;

  // The value of option 53 when it is exactly 1 byte long, else 0.
  uint8_t MessageType() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// Parses a whole message: the 236-byte header, the magic cookie
// 99.130.83.99, then options up to a required End. Fails on a message shorter
// than 240 bytes, another cookie, an option whose length runs past the data,
// or options that stop without End. Bytes after End are ignored.
Result<Message> ParseMessage(std::span<const uint8_t> data);

// Encodes msg: header with hlen = chaddr length (chaddr cut to 16 bytes),
// sname and file cut to 63 and 127 bytes, cookie, options in ascending code
// order with option 82 last, each value over 255 bytes split into
// consecutive options of the same code (RFC 3396), End, and zero padding up
// to 300 bytes.
std::vector<uint8_t> EncodeMessage(const Message& msg);

// A client's message as the relay sends it on: the bytes and the value of
// option 53 as Message::MessageType reads it.
struct Reencoded {
  std::vector<uint8_t> Bytes;
  uint8_t MessageType = 0;
};

// EncodeMessage of ParseMessage(data) with GIAddr set to giaddr and option 82
// replaced by relayAgentInfo (added when absent), written from the bytes
// without building a Message. Fails exactly as ParseMessage does.
Result<Reencoded> ReencodeRequest(std::span<const uint8_t> data, const IPAddr& giaddr,
                                  std::span<const uint8_t> relayAgentInfo);
// The same written into out in place of what it held (its capacity kept, so
// a buffer reused from message to message stops allocating); returns the
// message type. On failure out's contents are unspecified.
Result<uint8_t> ReencodeRequestInto(std::span<const uint8_t> data, const IPAddr& giaddr,
                                    std::span<const uint8_t> relayAgentInfo, std::vector<uint8_t>& out);

// EncodeMessage of ParseMessage(data) without option 82, written into out
// as ReencodeRequestInto writes (the bytes of options that appear once
// copied as they came). Fails exactly as ParseMessage does.
Status EncodeWithoutRelayInfoInto(std::span<const uint8_t> data, std::vector<uint8_t>& out);

// A server's reply read in place: what the reply path takes from
// ParseMessage(data), as views into data, which must outlive it. Moved,
// it keeps its views; a copy's RelayAgentInfo may point into the
// original's Joined.
struct ReplyView {
  std::span<const uint8_t> Data;
  uint16_t Flags = 0;
  IPAddr CIAddr, YIAddr, SIAddr, GIAddr;
  // The first hlen bytes of the chaddr field, at most 16.
  std::span<const uint8_t> CHAddr;
  // As Message::MessageType reads option 53.
  uint8_t MessageType = 0;
  // Option 51 when it is exactly 4 bytes long, else 0.
  std::chrono::seconds LeaseTime{0};
  // Option 82's value; none when the option is absent.
  std::optional<std::span<const uint8_t>> RelayAgentInfo;
  // The values of options 53, 51 and 82 when they came in several pieces,
  // joined (RFC 3396): the views above then point here.
  std::array<std::vector<uint8_t>, 3> Joined;
};

// Reads data as ParseMessage does, failing exactly as it does, without
// building a Message: nothing is allocated unless option 53, 51 or 82
// comes in several pieces.
Result<ReplyView> ReadReply(std::span<const uint8_t> data);

// The value of sub-option code in an option 82 value, as
// ParseSubOptions(data) holds it: a view into data, or into joined when the
// code comes in several pieces; none when it is absent. Fails exactly when
// ParseSubOptions does.
Result<std::optional<std::span<const uint8_t>>> FindSubOption(std::span<const uint8_t> data, uint8_t code,
                                                               std::vector<uint8_t>& joined);

// Reads the sub-options of an option 82 value by the option rules above,
// except that End is not required (RFC 3046 sub-options have none).
Result<OptionMap> ParseSubOptions(std::span<const uint8_t> data);

// Writes sub-options in ascending code order, each value over 255 bytes
// split into consecutive sub-options of the same code. Codes 0 and 255 are
// skipped.
std::vector<uint8_t> EncodeSubOptions(const OptionMap& subOptions);

// Appends code and value as EncodeMessage and EncodeSubOptions write one
// entry: split into consecutive pieces of at most 255 bytes, an empty value
// as a single code with length 0.
void AppendTLV(std::vector<uint8_t>& out, uint8_t code, std::span<const uint8_t> value);

// "DISCOVER", "OFFER", "REQUEST", "DECLINE", "ACK", "NAK", "RELEASE",
// "INFORM" for types 1 to 8; "unknown (N)" for anything else, 0 included.
std::string MessageTypeName(uint8_t type);

}  // namespace tallowgate::dhcpv4
