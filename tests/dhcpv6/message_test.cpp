/*
 * Exercises the DHCPv6 message codec: parsing and encoding of both client-server and relay
 * messages, option lookup and append order, rejection of malformed bytes, InnermostMessage's walk
 * down Relay Message options, type names, the Echo Request option, and random mutation. Nest
 * builds relay layers from raw bytes, so depth and truncation are controlled without the Message
 * builders. A recurring property is the round trip: any bytes that parse must encode back to
 * exactly the same bytes.
 */
#include <gtest/gtest.h>

#include <random>

#include "dhcpv6/address.h"
#include "dhcpv6/bytes.h"
#include "dhcpv6/message.h"
#include "dhcpv6/relay.h"

namespace tallowgate::dhcpv6 {
namespace {

using testing::Cat;
using testing::Hex;

// A SOLICIT with a Client Identifier (DUID-LL) and an Elapsed Time option.
const std::vector<uint8_t> kSolicit = Hex(
    "01 123456"
    "0001 000a 0003 0001 020000000001"
    "0008 0002 0000");

// Every relay layer adds its 34-byte header and a 4-byte option header.
std::vector<uint8_t> Nest(std::vector<uint8_t> inner, size_t layers, uint8_t type = MsgRelayRepl) {
  // Each pass wraps the current bytes in one more layer, so the first layer built ends up
  // innermost; zero layers return inner unchanged.
  for (size_t i = 0; i < layers; ++i) {
    // The header is all zeros (hop-count 0, link and peer addresses all zero) except for the type
    // byte set next.
    std::vector<uint8_t> layer(kRelayHeaderLen, 0);
    layer[0] = type;
    // Option code 9 (Relay Message) and a big-endian 16-bit length, which keeps only the low 16
    // bits of inner.size(), so callers keep each inner part under 65536 bytes.
    layer.insert(layer.end(), {0x00, 0x09, static_cast<uint8_t>(inner.size() >> 8),
                               static_cast<uint8_t>(inner.size())});
    layer.insert(layer.end(), inner.begin(), inner.end());
    inner = std::move(layer);
  }
  return inner;
}

TEST(Message, ParsesBothShapesAndEncodesThemBackByteForByte) {
  auto solicit = ParseMessage(kSolicit);
  ASSERT_TRUE(solicit) << solicit.error().Message();
  EXPECT_EQ(solicit->Type(), MsgSolicit);
  EXPECT_FALSE(solicit->IsRelay());
  // The transaction ID is the three bytes that follow the type byte.
  EXPECT_EQ(solicit->TransactionID(), (std::array<uint8_t, 3>{0x12, 0x34, 0x56}));
  ASSERT_EQ(solicit->Options().size(), 2u);
  EXPECT_EQ(solicit->FindOption(8)->Data, Hex("0000"));
  // Encoding the parsed SOLICIT must give back the input, including the option order.
  EXPECT_EQ(EncodeMessage(*solicit), kSolicit);

  // Relay header: type 0x0d (RELAY-REPL, as MessageTypeName(13) shows), hop-count 7, link-address,
  // peer-address, then a 3-byte Interface-ID option ahead of the Relay Message.
  std::vector<uint8_t> relay = Hex(
      "0d 07 20010db8000000000000000000000001 fe800000000000000000000000000001"
      "0012 0003 616263");  // Interface-ID "abc", then the SOLICIT
  // kSolicit is 24 bytes long, so the length fits in the low byte and the high byte stays 0.
  relay.insert(relay.end(), {0x00, 0x09, 0x00, static_cast<uint8_t>(kSolicit.size())});
  relay.insert(relay.end(), kSolicit.begin(), kSolicit.end());
  auto m = ParseMessage(relay);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(m->IsRelay());
  EXPECT_EQ(m->HopCount(), 7);
  EXPECT_EQ(m->LinkAddr().String(), "2001:db8::1");
  EXPECT_EQ(m->PeerAddr().String(), "fe80::1");
  EXPECT_EQ(m->FindOption(OptInterfaceID)->Data, testing::Text("abc"));
  // The Relay Message option keeps the inner message as raw bytes, identical to kSolicit.
  EXPECT_EQ(m->FindOption(OptRelayMsg)->Data, kSolicit);
  EXPECT_EQ(EncodeMessage(*m), relay);
}

TEST(Message, EncodesAddressesInSixteenBytes) {
  Message v4 = Message::Relay(MsgRelayForw, 0, IPAddr::V4(192, 0, 2, 1), IPAddr());
  EXPECT_EQ(EncodeMessage(v4), Hex("0c 00 00000000000000000000ffffc0000201 00000000000000000000000000000000"));
}

TEST(Message, FindsTheFirstOptionOfACodeAndAppendsInOrder) {
  Message m = Message::ClientServer(MsgReply, {1, 2, 3});
  m.AppendOption(5, {0xaa});
  m.AppendOption(6, {});
  m.AppendOption(5, {0xbb});
  // FindOption returns the first match, FindOptions returns every match, and an absent code yields
  // nullptr.
  EXPECT_EQ(m.FindOption(5)->Data, std::vector<uint8_t>{0xaa});
  EXPECT_EQ(m.FindOptions(5).size(), 2u);
  EXPECT_EQ(m.FindOption(7), nullptr);
  // Encoding keeps the order of the appends, including the duplicate code 5 and the zero-length
  // option 6.
  EXPECT_EQ(EncodeMessage(m), Hex("07 010203 0005 0001 aa 0006 0000 0005 0001 bb"));
}

TEST(Message, RejectsMalformedInput) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"client header cut", Hex("01 1234")},
      {"relay header cut at 33 bytes", Cat({Hex("0c"), std::vector<uint8_t>(32, 0)})},
      {"truncated option header", Hex("01 123456 0001 00")},
      {"option length past the end", Hex("01 123456 0001 0005 0000")},
      {"relay message too short for a relay header",
       Cat({Hex("0d00 00000000000000000000000000000000 00000000000000000000000000000000 0009 0014"),
            std::vector<uint8_t>(20, 0x0c)})},
      {"empty relay message option",
       Hex("0d00 00000000000000000000000000000000 00000000000000000000000000000000 0009 0000")},
      {"malformed option two layers down",
       Nest(Hex("07 000001 0003 0010 0000"), 2)},
  };
  // Each case must fail: a cut 4-byte client header or 34-byte relay header, a cut option header
  // or length, a Relay Message too short or empty, and a bad option two layers down, which shows
  // that inner messages are parsed too.
  for (const auto& c : cases) {
    auto m = ParseMessage(c.bytes);
    EXPECT_FALSE(m) << c.name;
  }
}

TEST(Message, InnermostMessageWalksEveryLayer) {
  // Three hand-built layers around kSolicit; the innermost message must encode byte for byte as
  // kSolicit.
  auto outer = ParseMessage(Nest(kSolicit, 3));
  ASSERT_TRUE(outer);
  auto inner = InnermostMessage(*outer);
  ASSERT_TRUE(inner) << inner.error().Message();
  EXPECT_EQ(EncodeMessage(*inner), kSolicit);

  // A non-relay message is its own innermost message.
  auto plain = InnermostMessage(*ParseMessage(kSolicit));
  ASSERT_TRUE(plain);
  EXPECT_EQ(EncodeMessage(*plain), kSolicit);

  // The second layer has its Interface-ID but lost its Relay Message.
  Message bare = Message::Relay(MsgRelayRepl, 0, IPAddr(), IPAddr());
  bare.AppendOption(OptInterfaceID, testing::Text("x"));
  Message top = Message::Relay(MsgRelayRepl, 0, IPAddr(), IPAddr());
  top.AppendOption(OptRelayMsg, EncodeMessage(bare));
  // The top layer's Relay Message holds a relay layer that lacks one, so the walk fails at the
  // second layer with an error that names the type.
  auto missing = InnermostMessage(top);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "RELAY-REPL without Relay Message option");
  // The bare layer fails on its own as well.
  EXPECT_FALSE(InnermostMessage(bare));
}

// Nesting as deep as the datagram allows is read without recursion, both at
// the relay's 4096-byte read size and at the largest option-len.
TEST(Message, DeepNestingIsBoundedByTheBytesNotTheStack) {
  for (size_t budget : {size_t{4096}, size_t{65535}}) {
    // The number of layers, each a header plus an option header, that fit once the SOLICIT is
    // counted: with 4096, (4096 - 24) / (34 + 4) = 107; with 65535 it is 1723, for a 65498-byte
    // total.
    size_t layers = (budget - kSolicit.size()) / (kRelayHeaderLen + kOptionHeaderLen);
    std::vector<uint8_t> deep = Nest(kSolicit, layers);
    auto m = ParseMessage(deep);
    ASSERT_TRUE(m) << budget << ": " << m.error().Message();
    auto inner = InnermostMessage(*m);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->Type(), MsgSolicit);

    // The same depth with the innermost message cut short fails cleanly.
    std::vector<uint8_t> cut = Nest(Hex("01 12"), layers);
    // Two bytes cannot hold a client header, so the error must surface from the innermost layer at
    // full depth.
    EXPECT_FALSE(ParseMessage(cut)) << budget;
  }
}

TEST(Message, TypeNames) {
  EXPECT_EQ(MessageTypeName(1), "SOLICIT");
  EXPECT_EQ(MessageTypeName(11), "INFORMATION-REQUEST");
  EXPECT_EQ(MessageTypeName(13), "RELAY-REPL");
  EXPECT_EQ(MessageTypeName(17), "LEASEQUERY-DATA");
  EXPECT_EQ(MessageTypeName(20), "DHCPv4-QUERY");
  EXPECT_EQ(MessageTypeName(21), "DHCPv4-RESPONSE");
  // Codes without a name, including 0, 18 and 255, give "unknown (N)".
  EXPECT_EQ(MessageTypeName(0), "unknown (0)");
  EXPECT_EQ(MessageTypeName(18), "unknown (18)");
  EXPECT_EQ(MessageTypeName(255), "unknown (255)");
}

TEST(EchoRequestOption, EncodesAndDecodesCodeLists) {
  EchoRequestOption echo{{79}};
  // Echo Request is option code 43, and its payload holds each requested code as a big-endian
  // 16-bit value, so 79 becomes 004f.
  EXPECT_EQ(echo.Code(), 43);
  EXPECT_EQ(echo.String(), "Echo Request");
  EXPECT_EQ(echo.ToBytes(), Hex("004f"));
  EXPECT_EQ((EchoRequestOption{{18, 79}}.ToBytes()), Hex("0012 004f"));

  EchoRequestOption decoded{{1, 2, 3}};
  // Decoding replaces the earlier list and ignores a trailing odd byte: "0012 004f 01" yields {18,
  // 79}, and "01" alone yields an empty list.
  EXPECT_TRUE(decoded.FromBytes(Hex("0012 004f 01")));
  EXPECT_EQ(decoded.RequestedOptions, (std::vector<uint16_t>{18, 79}));
  EXPECT_TRUE(decoded.FromBytes(Hex("01")));
  EXPECT_TRUE(decoded.RequestedOptions.empty());
}

// Random damage to a well-formed Relay-Reply: every function copes, and a
// message that still parses encodes back to the very same bytes.
TEST(Message, SurvivesRandomMutation) {
  // The seed has two relay layers, options at each level, and an IA_NA and an IA_PD in the reply,
  // so mutations can reach every parser.
  IANA na{{0, 0, 0, 1}, 0, 0, {{testing::Addr("2001:db8::10"), 3600, 7200, {}}}, {}};
  IAPD pd{{0, 0, 0, 2}, 0, 0, {{1800, 3600, 40, testing::Addr("2001:db8:1200::"), {}}}, {}};
  Message reply = Message::ClientServer(MsgReply, {1, 2, 3});
  reply.AppendOption(EncodeIANA(na));
  reply.AppendOption(EncodeIAPD(pd));
  Message mid = testing::RelayReply(reply, {});
  Message top = testing::RelayReply(mid, {{OptInterfaceID, testing::Text("site1/eth1/custs.100.200")},
                                          {OptClientLinkLayerAddr, Hex("0001 020000000001")}});
  const std::vector<uint8_t> seed = EncodeMessage(top);

  // With a fixed seed every round is reproducible, so a failing round number can be replayed.
  std::mt19937 rng(8415);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> b = seed;
    // Each round applies one to four edits (set a byte, flip a bit, truncate, insert a byte) and
    // stops once the buffer is empty, since every edit picks a position inside it.
    for (size_t edits = 1 + pick(4); edits > 0 && !b.empty(); --edits) {
      switch (pick(4)) {
        case 0: b[pick(b.size())] = static_cast<uint8_t>(pick(256)); break;
        case 1: b[pick(b.size())] ^= static_cast<uint8_t>(1u << pick(8)); break;
        case 2: b.resize(pick(b.size())); break;
        case 3: b.insert(b.begin() + static_cast<long>(pick(b.size())), static_cast<uint8_t>(pick(256))); break;
      }
    }
    auto m = ParseMessage(b);
    // Most mutated inputs are expected to be rejected; only the ones that parse are checked
    // further.
    if (!m) continue;
    // Parsing must not normalize anything: accepted bytes encode back exactly.
    ASSERT_EQ(EncodeMessage(*m), b) << "round " << round;
    (void)InnermostMessage(*m);
    (void)UnwrapDHCPv6(*m);
    // Every extracted entry must be a valid address with a prefix length no greater than 128.
    for (const auto& d : ExtractAddresses(*m, testing::Addr("fe80::1"))) {
      EXPECT_LE(d.PrefixLen, 128);
      EXPECT_TRUE(d.Address.IsValid());
    }
  }
}

}  // namespace
}  // namespace tallowgate::dhcpv6
