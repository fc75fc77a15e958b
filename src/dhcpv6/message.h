// DHCPv6 message codec (RFC 8415 section 8 and 9 layouts).
//
// A Message is one of two wire shapes, told apart by its msg-type:
//   client/server message: msg-type(1) transaction-id(3) options
//   relay message (RELAY-FORW 12, RELAY-REPL 13):
//     msg-type(1) hop-count(1) link-address(16) peer-address(16) options
// Options are kept as raw (code, value) pairs in wire order, so a parsed
// message encodes back to exactly the bytes it came from. Structured views of
// the options the relay reads (IA_NA, IA_TA, IA_PD, Echo Request) are decoded
// on demand by the functions at the end of this header.
//
// Parsing never trusts a length it has not checked against the bytes it was
// given, and walks nested Relay Message options with an explicit work list,
// so neither a hostile length nor a hostile nesting depth can read out of
// bounds or exhaust the stack. All functions are pure and may run on any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"

namespace tallowgate::dhcpv6 {

// Message types (RFC 8415 section 7.3, RFC 5007, RFC 5460, RFC 7341).
inline constexpr uint8_t MsgSolicit = 1;
inline constexpr uint8_t MsgAdvertise = 2;
inline constexpr uint8_t MsgRequest = 3;
inline constexpr uint8_t MsgConfirm = 4;
inline constexpr uint8_t MsgRenew = 5;
inline constexpr uint8_t MsgRebind = 6;
inline constexpr uint8_t MsgReply = 7;
inline constexpr uint8_t MsgRelease = 8;
inline constexpr uint8_t MsgDecline = 9;
inline constexpr uint8_t MsgReconfigure = 10;
inline constexpr uint8_t MsgInformationRequest = 11;
inline constexpr uint8_t MsgRelayForw = 12;
inline constexpr uint8_t MsgRelayRepl = 13;

// Option codes read or written by the relay.
inline constexpr uint16_t OptIANA = 3;
inline constexpr uint16_t OptIATA = 4;
inline constexpr uint16_t OptIAAddr = 5;
inline constexpr uint16_t OptRelayMsg = 9;
inline constexpr uint16_t OptStatusCode = 13;
inline constexpr uint16_t OptInterfaceID = 18;
inline constexpr uint16_t OptIAPD = 25;
inline constexpr uint16_t OptIAPrefix = 26;
inline constexpr uint16_t OptEchoRequest = 43;         // RFC 4994
inline constexpr uint16_t OptClientLinkLayerAddr = 79;  // RFC 6939

// Fixed header sizes on the wire.
inline constexpr size_t kClientHeaderLen = 4;
inline constexpr size_t kRelayHeaderLen = 34;
inline constexpr size_t kOptionHeaderLen = 4;
// option-len is 16 bits: no option value can be longer.
inline constexpr size_t kMaxOptionLen = 0xffff;

struct Option {
  uint16_t Code = 0;
  std::vector<uint8_t> Data;
};

class Message {
 public:
  Message() = default;
  // A client/server message with no options.
  static Message ClientServer(uint8_t type, std::array<uint8_t, 3> transactionID);
  // A relay message with no options. link and peer are kept as given; the
  // encoder writes them in 16-byte form (IPv4 as mapped, absent as ::).
  static Message Relay(uint8_t type, uint8_t hopCount, IPAddr linkAddr, IPAddr peerAddr);

  uint8_t Type() const { return type_; }
  // msg-type RELAY-FORW or RELAY-REPL.
  bool IsRelay() const { return type_ == MsgRelayForw || type_ == MsgRelayRepl; }

  // Client/server fields; zero for a relay message.
  const std::array<uint8_t, 3>& TransactionID() const { return transactionID_; }
  // Relay fields; zero / absent for a client/server message. A parsed relay
  // message has both addresses as 16-byte IPv6 values.
  uint8_t HopCount() const { return hopCount_; }
  const IPAddr& LinkAddr() const { return linkAddr_; }
  const IPAddr& PeerAddr() const { return peerAddr_; }

  const std::vector<Option>& Options() const { return options_; }
  // The first option with this code, or nullptr. The pointer is valid until
  // the message is changed or destroyed.
  const Option* FindOption(uint16_t code) const;
  // Every option with this code, in message order.
  std::vector<const Option*> FindOptions(uint16_t code) const;
  // Adds an option after the existing ones. Precondition: data.size() <=
  // kMaxOptionLen (a longer value cannot be written in option-len).
  void AppendOption(uint16_t code, std::vector<uint8_t> data);
  void AppendOption(Option option) { AppendOption(option.Code, std::move(option.Data)); }

 private:
  friend Result<Message> ParseMessage(std::span<const uint8_t> bytes);

  uint8_t type_ = 0;
  std::array<uint8_t, 3> transactionID_{};
  uint8_t hopCount_ = 0;
  IPAddr linkAddr_;
  IPAddr peerAddr_;
  std::vector<Option> options_;
};

// Reads one message. Fails when the bytes are shorter than the header of
// their msg-type, when an option header or value runs past the end of its
// area, or when the value of any Relay Message option, at any depth, is not
// itself a well-formed message. Other option values are not interpreted.
Result<Message> ParseMessage(std::span<const uint8_t> bytes);
// Checks bytes as ParseMessage does, failing alike, without copying them
// into a Message. The bytes of a message that passes are exactly what
// EncodeMessage writes for ParseMessage's result.
Status CheckMessage(std::span<const uint8_t> bytes);

// The wire form: header, then each option as code, len, value in list order.
std::vector<uint8_t> EncodeMessage(const Message& msg);
// The number of bytes EncodeMessage writes for msg.
size_t EncodedLength(const Message& msg);
// Appends what EncodeMessage returns to out.
void AppendEncoded(std::vector<uint8_t>& out, const Message& msg);

// The client/server message inside a relay message, through any number of
// relay layers (the first Relay Message option of each layer). A
// client/server message is returned as it is. Fails when a relay layer has
// no Relay Message option or its value does not parse.
Result<Message> InnermostMessage(const Message& msg);

// "SOLICIT", "RELAY-FORW", ...; "unknown (%d)" for a type without a name.
std::string MessageTypeName(uint8_t type);

// ---- Echo Request option (RFC 4994) ----------------------------------------

// option-code 43; the value is the list of requested option codes, 2 bytes
// each, big-endian, nothing else.
struct EchoRequestOption {
  std::vector<uint16_t> RequestedOptions;

  static constexpr uint16_t kCode = OptEchoRequest;
  uint16_t Code() const { return kCode; }
  // The option value (without the option header).
  std::vector<uint8_t> ToBytes() const;
  // "Echo Request".
  std::string String() const;
  // Replaces RequestedOptions with the codes in value; a final odd byte is
  // ignored. Never fails.
  Status FromBytes(std::span<const uint8_t> value);
  Option ToOption() const { return Option{kCode, ToBytes()}; }
};

// ---- Identity associations (RFC 8415 sections 21.4-21.6, 21.21, 21.22) ----

struct IAAddress {  // option 5
  IPAddr Address;   // 16-byte IPv6
  uint32_t PreferredLifetime = 0;
  uint32_t ValidLifetime = 0;
  std::vector<Option> Options;  // IAaddr-options, raw
};

struct IAPrefix {  // option 26
  uint32_t PreferredLifetime = 0;
  uint32_t ValidLifetime = 0;
  uint8_t PrefixLength = 0;     // as carried: may exceed 128 on the wire
  IPAddr Prefix;                // 16-byte IPv6, as carried (not masked)
  std::vector<Option> Options;  // IAprefix-options, raw
};

struct IANA {  // option 3
  std::array<uint8_t, 4> IAID{};
  uint32_t T1 = 0;
  uint32_t T2 = 0;
  std::vector<IAAddress> Addresses;  // the IA Address sub-options, in order
  std::vector<Option> Options;       // every other sub-option, raw
};

struct IATA {  // option 4
  std::array<uint8_t, 4> IAID{};
  std::vector<IAAddress> Addresses;
  std::vector<Option> Options;
};

struct IAPD {  // option 25
  std::array<uint8_t, 4> IAID{};
  uint32_t T1 = 0;
  uint32_t T2 = 0;
  std::vector<IAPrefix> Prefixes;  // the IA Prefix sub-options, in order
  std::vector<Option> Options;
};

// Decoders of an option value. They fail when the fixed part is short, when
// a sub-option runs past the end, or when an IA Address / IA Prefix
// sub-option is shorter than its fixed part.
Result<IANA> DecodeIANA(std::span<const uint8_t> value);
Result<IATA> DecodeIATA(std::span<const uint8_t> value);
Result<IAPD> DecodeIAPD(std::span<const uint8_t> value);

// Encoders, for building server messages (tests, tools): the option with
// its sub-options in the order Addresses/Prefixes, then Options.
Option EncodeIANA(const IANA& ia);
Option EncodeIATA(const IATA& ia);
Option EncodeIAPD(const IAPD& ia);

}  // namespace tallowgate::dhcpv6
