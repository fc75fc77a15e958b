/*
 * Tests the relay path. WrapDHCPv6 turns a client message into a Relay-Forward with an
 * Interface-ID built from site, downstream interface and VLAN tags, plus the client MAC and an
 * Echo Request for it. EncodeRelayForward and EncodeRelayForwardInto must give the same bytes from
 * a Message or raw bytes. CheckMessage validates raw bytes as ParseMessage does. UnwrapDHCPv6
 * reverses the process on a Relay-Reply: it takes the place facts from the outermost layer and the
 * message from the innermost. ShouldForwardToClient picks the types that go back to a client.
 */
#include <gtest/gtest.h>

#include "dhcpv6/bytes.h"
#include "dhcpv6/relay.h"

namespace tallowgate::dhcpv6 {
namespace {

using testing::Addr;
using testing::Hex;
using testing::RelayReply;
using testing::Text;

// kMAC is also the MAC expected back whenever a test reads a Client Link-Layer Address option.
const HardwareAddr kMAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// Outer VLAN 100 and inner VLAN 200, which the Interface-ID renders as custs.100.200.
constexpr packet::VlanTag kTag{100, 200};

// The same 24-byte SOLICIT used in message_test.cpp, with a DUID-LL Client Identifier and an
// Elapsed Time option.
Message Solicit() {
  return *ParseMessage(Hex("01 123456  0001 000a 0003 0001 020000000001  0008 0002 0000"));
}

// Only the tag, site and link address vary between tests; the MAC, the peer fe80::1 and the
// downstream interface eth1 stay fixed.
Result<Message> Wrap(const Message& msg, packet::VlanTag tag = kTag, std::string_view site = "site1",
                     const IPAddr& link = Addr("2001:db8::1")) {
  return WrapDHCPv6(kMAC, Addr("fe80::1"), tag, site, "eth1", link, msg);
}

TEST(WrapDHCPv6, BuildsTheRelayForwardByteForByte) {
  auto fwd = Wrap(Solicit());
  ASSERT_TRUE(fwd) << fwd.error().Message();
  // Expected layout: a RELAY-FORW header (hop-count 0, link 2001:db8::1, peer fe80::1), the
  // 24-byte SOLICIT as Relay Message, the Interface-ID, option 79 holding 0001 and the MAC, and an
  // Echo Request (43) for option 79.
  EXPECT_EQ(EncodeMessage(*fwd), Hex(R"(
      0c 00
      20010db8 00000000 00000000 00000001
      fe800000 00000000 00000000 00000001
      0009 0018  01 123456  0001 000a 0003 0001 020000000001  0008 0002 0000
      0012 0018  73697465312f657468312f63757374732e3130302e323030
      004f 0008  0001 020000000001
      002b 0002  004f)"));
}

TEST(WrapDHCPv6, InterfaceIDAndLinkAddress) {
  struct Case {
    packet::VlanTag tag;
    const char* site;
    IPAddr link;
    const char* interfaceID;
    const char* linkText;
  } cases[] = {
      {{100, 200}, "site1", Addr("2001:db8::1"), "site1/eth1/custs.100.200", "2001:db8::1"},
      {{100, 0}, "site1", Addr("2001:db8::1"), "site1/eth1/custs.100", "2001:db8::1"},
      {{100, 0}, "", Addr("2001:db8::1"), "/eth1/custs.100", "2001:db8::1"},
      {{100, 0}, "site1", IPAddr(), "site1/eth1/custs.100", "::"},
  };
  // An inner tag of 0 drops the ".inner" part, an empty site keeps the leading slash, and a
  // default link address is read back from the wire as ::.
  for (const auto& c : cases) {
    auto fwd = Wrap(Solicit(), c.tag, c.site, c.link);
    ASSERT_TRUE(fwd);
    EXPECT_EQ(fwd->FindOption(OptInterfaceID)->Data, Text(c.interfaceID));
    // Read back from the wire, where an absent link-address must be ::.
    EXPECT_EQ(ParseMessage(EncodeMessage(*fwd))->LinkAddr().String(), c.linkText) << c.interfaceID;
  }
}

TEST(WrapDHCPv6, DiscardsServerOnlyTypesAndWrapsTheRest) {
  // Types 1 to 21 are all tried; only ADVERTISE, REPLY and RECONFIGURE are refused, each with
  // ErrDiscardMessage, so relay types and codes without a name are still wrapped.
  for (uint8_t type = 1; type <= 21; ++type) {
    auto fwd = Wrap(Message::ClientServer(type, {0, 0, 1}));
    bool serverOnly = type == MsgAdvertise || type == MsgReply || type == MsgReconfigure;
    EXPECT_EQ(!fwd, serverOnly) << MessageTypeName(type);
    if (!fwd) {
      EXPECT_TRUE(fwd.error().Is(ErrDiscardMessage));
    }
  }
}

TEST(WrapDHCPv6, CountsHopsOfRelayedRelayMessages) {
  // Builds a relay message of the given type and hop-count around the SOLICIT, as if another relay
  // had already forwarded it.
  auto relayed = [](uint8_t type, uint8_t hops) {
    Message m = Message::Relay(type, hops, IPAddr(), Addr("fe80::2"));
    m.AppendOption(OptRelayMsg, EncodeMessage(Solicit()));
    return m;
  };
  // A client message starts at hop-count 0, and a relay message of either type gets its count
  // raised by one: 3 becomes 4, 0 becomes 1, 254 becomes 255.
  EXPECT_EQ(Wrap(Solicit())->HopCount(), 0);
  EXPECT_EQ(Wrap(relayed(MsgRelayForw, 3))->HopCount(), 4);
  EXPECT_EQ(Wrap(relayed(MsgRelayRepl, 0))->HopCount(), 1);
  EXPECT_EQ(Wrap(relayed(MsgRelayForw, 254))->HopCount(), 255);

  // 255 + 1 does not fit in the byte; wrapping to 0 would hide a loop.
  auto full = Wrap(relayed(MsgRelayForw, 255));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrHopCountLimit));
  EXPECT_FALSE(full.error().Is(ErrDiscardMessage));
  // ErrHopCountLimit is a separate kind from ErrDiscardMessage, and its text names the type and
  // the count.
  EXPECT_EQ(full.error().Message(), "hop-count limit reached: RELAY-FORW with hop-count 255");
}

TEST(WrapDHCPv6, RefusesToCutAnInterfaceIDShort) {
  // 70000 bytes cannot fit a 16-bit option length, so the wrap must fail rather than shorten the
  // Interface-ID.
  std::string site(70000, 's');
  auto fwd = Wrap(Solicit(), kTag, site);
  EXPECT_FALSE(fwd);
}

// The client path sends EncodeRelayForward's bytes; they must be those of
// the Relay-Forward WrapDHCPv6 builds, and its refusals the same.
TEST(EncodeRelayForward, MatchesTheEncodedWrapOrFailsAlike) {
  Message relayed = Message::Relay(MsgRelayForw, 3, IPAddr(), Addr("fe80::2"));
  relayed.AppendOption(OptRelayMsg, EncodeMessage(Solicit()));
  Message fullHops = Message::Relay(MsgRelayForw, 255, IPAddr(), Addr("fe80::2"));
  fullHops.AppendOption(OptRelayMsg, EncodeMessage(Solicit()));
  Message empty = Message::ClientServer(MsgRequest, {0, 0, 1});
  Message tooLong = Solicit();
  // An option of kMaxOptionLen bytes, plus its header and the SOLICIT, makes a message too long
  // for the Relay Message option.
  tooLong.AppendOption(17, std::vector<uint8_t>(kMaxOptionLen, 7));
  struct Case {
    const char* name;
    Message msg;
    std::string site;
    IPAddr link;
    packet::VlanTag tag;
  } cases[] = {
      {"solicit", Solicit(), "site1", Addr("2001:db8::1"), kTag},
      {"no inner tag, no site, no link", Solicit(), "", IPAddr(), {7, 0}},
      {"IPv4 link address", Solicit(), "site1", Addr("192.0.2.1"), kTag},
      {"no options", empty, "s", Addr("2001:db8::1"), kTag},
      {"relayed relay message", relayed, "site1", Addr("2001:db8::1"), kTag},
      {"hop-count 255", fullHops, "site1", Addr("2001:db8::1"), kTag},
      {"server type", Message::ClientServer(MsgReply, {0, 0, 1}), "site1", Addr("2001:db8::1"), kTag},
      {"message too long", tooLong, "site1", Addr("2001:db8::1"), kTag},
      {"Interface-ID too long", Solicit(), std::string(70000, 's'), Addr("2001:db8::1"), kTag},
  };
  for (const auto& c : cases) {
    auto fwd = WrapDHCPv6(kMAC, Addr("fe80::1"), c.tag, c.site, "eth1", c.link, c.msg);
    // From the parsed message and from its bytes as received.
    const auto wire = EncodeMessage(c.msg);
    // Both overloads, from the Message and from its encoded bytes, must agree with WrapDHCPv6 on
    // success and on the error's text and kind.
    for (auto bytes : {EncodeRelayForward(kMAC, Addr("fe80::1"), c.tag, c.site, "eth1", c.link, c.msg),
                       EncodeRelayForward(kMAC, Addr("fe80::1"), c.tag, c.site, "eth1", c.link, std::span(wire))}) {
      ASSERT_EQ(bool(fwd), bool(bytes)) << c.name;
      if (fwd) {
        // On success the bytes equal the encoded Relay-Forward exactly.
        EXPECT_EQ(*bytes, EncodeMessage(*fwd)) << c.name;
      } else {
        EXPECT_EQ(bytes.error().Message(), fwd.error().Message()) << c.name;
        EXPECT_EQ(bytes.error().Is(ErrDiscardMessage), fwd.error().Is(ErrDiscardMessage)) << c.name;
        EXPECT_EQ(bytes.error().Is(ErrHopCountLimit), fwd.error().Is(ErrHopCountLimit)) << c.name;
      }
    }
  }
}

// One buffer through messages of different lengths, as the relay reuses
// the buffers of sent messages: each time it holds exactly what a fresh
// encoding gives, nothing of the Relay-Forward before, also after a failure.
TEST(EncodeRelayForwardInto, AReusedBufferHoldsOnlyTheNewMessage) {
  Message big = Solicit();
  // 900 more bytes make this message far longer than the plain SOLICIT, so stale bytes left after
  // it in a reused buffer would show in the next comparison.
  big.AppendOption(17, std::vector<uint8_t>(900, 7));
  const auto bigWire = EncodeMessage(big), smallWire = EncodeMessage(Solicit());
  const auto server = EncodeMessage(Message::ClientServer(MsgReply, {0, 0, 1}));
  struct Step {
    const char* name;
    std::vector<uint8_t> wire;
    std::string site = "site1";
    packet::VlanTag tag = kTag;
  } steps[] = {
      {"long message, long site", bigWire, std::string(200, 's')},
      {"short after long", smallWire},
      {"server type refused", server},
      {"Interface-ID too long", smallWire, std::string(70000, 's')},
      {"after failures", smallWire, "", {65535, 0}},
      {"long again", bigWire, "x", {9, 10}},
  };
  // out is never cleared between steps, so each call must size it by itself.
  std::vector<uint8_t> out;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto fresh = EncodeRelayForward(kMAC, Addr("fe80::1"), step.tag, step.site, "eth1", Addr("2001:db8::1"),
                                    std::span(step.wire));
    auto st = EncodeRelayForwardInto(kMAC, Addr("fe80::1"), step.tag, step.site, "eth1", Addr("2001:db8::1"),
                                     std::span(step.wire), out);
    // Success or failure must match the fresh encoding; the failed steps leave out behind for the
    // steps that follow, which must still come out clean.
    ASSERT_EQ(bool(st), bool(fresh));
    if (!fresh) {
      EXPECT_EQ(st.error().Message(), fresh.error().Message());
      EXPECT_EQ(st.error().Is(ErrDiscardMessage), fresh.error().Is(ErrDiscardMessage));
      continue;
    }
    // The whole buffer must equal the fresh encoding, so no byte of a longer earlier message may
    // remain.
    EXPECT_EQ(out, *fresh);
  }
}

// The client path checks the bytes it relays with CheckMessage: it refuses
// what ParseMessage refuses, with the same error.
TEST(CheckMessage, RefusesWhatParseMessageRefuses) {
  // Empty input, a cut client header, a cut relay header, option data cut short, an option header
  // without a length, and a relay whose 2-byte Relay Message is too short to be a message.
  const std::vector<uint8_t> cases[] = {
      Hex(""),
      Hex("01 1234"),
      Hex("0c 00 2001"),
      Hex("01 123456  0001 000a 0003"),
      Hex("01 123456  0001"),
      Hex("0c 00 20010db8000000000000000000000001 fe800000000000000000000000000001  0009 0002 0c00"),
  };
  for (const auto& b : cases) {
    auto parsed = ParseMessage(b);
    ASSERT_FALSE(parsed) << ::testing::PrintToString(b);
    auto checked = CheckMessage(b);
    ASSERT_FALSE(checked);
    // The error text must match exactly, so both paths report the same reason.
    EXPECT_EQ(checked.error().Message(), parsed.error().Message());
  }
  // A well-formed message passes the check.
  EXPECT_TRUE(CheckMessage(EncodeMessage(Solicit())));
}

TEST(UnwrapDHCPv6, ReadsTheInterfaceIDForms) {
  struct Case {
    const char* interfaceID;
    packet::VlanTag tag;
    const char* site;
    const char* downstream;
    const char* name;
  } cases[] = {
      {"custs.100", {100, 0}, "", "", "custs.100"},
      {"site1/custs.100.200", {100, 200}, "site1", "", "custs.100.200"},
      {"site1/eth1/custs.100.200", {100, 200}, "site1", "eth1", "custs.100.200"},
      {"/eth1/custs.100", {100, 0}, "", "eth1", "custs.100"},
  };
  // The Interface-ID has one to three slash-separated parts: the last is the customer name
  // custs.OUTER[.INNER] that gives the tags, the first is the site when there are two or three
  // parts, and the middle one is the downstream interface when there are three.
  for (const auto& c : cases) {
    auto info = UnwrapDHCPv6(RelayReply(Message::ClientServer(MsgReply, {0, 0, 1}),
                                        {{OptInterfaceID, Text(c.interfaceID)}}));
    ASSERT_TRUE(info) << c.interfaceID << ": " << info.error().Message();
    EXPECT_EQ(info->Tag, c.tag) << c.interfaceID;
    EXPECT_EQ(info->SiteID, c.site) << c.interfaceID;
    EXPECT_EQ(info->DownstreamIface, c.downstream) << c.interfaceID;
    EXPECT_EQ(info->InterfaceName, c.name) << c.interfaceID;
    // PeerAddr comes from the relay header; fe80::1 is the default peer of RelayReply.
    EXPECT_EQ(info->PeerAddr.String(), "fe80::1");
    EXPECT_EQ(info->InnerMessage.Type(), MsgReply);
  }
}

TEST(UnwrapDHCPv6, ClientLinkLayerAddress) {
  struct Case {
    const char* value;
    std::optional<HardwareAddr> mac;
  } cases[] = {
      {"0001 020000000001", HardwareAddr{2, 0, 0, 0, 0, 1}},
      {"0001 0200000000", std::nullopt},              // 7 bytes
      {"0006 aabbccddeeff 1234", HardwareAddr{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},  // 10 bytes
      {"", std::nullopt},
  };
  // The option holds a 2-byte hardware type and then the address: six or more address bytes give a
  // MAC from the first six, fewer give none, and type 6 is read like type 1.
  for (const auto& c : cases) {
    auto info = UnwrapDHCPv6(RelayReply(Message::ClientServer(MsgReply, {0, 0, 1}),
                                        {{OptInterfaceID, Text("custs.1")},
                                         {OptClientLinkLayerAddr, Hex(c.value)}}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ClientMAC, c.mac) << c.value;
  }
  // Without the option at all, ClientMAC is empty too.
  auto none = UnwrapDHCPv6(RelayReply(Message::ClientServer(MsgReply, {0, 0, 1}),
                                      {{OptInterfaceID, Text("custs.1")}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->ClientMAC);
}

// The innermost message comes out; the place facts are the outermost layer's.
TEST(UnwrapDHCPv6, NestedRelayReplies) {
  // Three layers: the inner one has its own Interface-ID, MAC and peer, the middle one has none,
  // and the outer one carries kTag's.
  Message reply = Message::ClientServer(MsgReply, {0xab, 0xcd, 0xef});
  Message inner = RelayReply(reply, {{OptInterfaceID, Text("inner/eth9/custs.7")},
                                     {OptClientLinkLayerAddr, Hex("0001 0a0a0a0a0a0a")}},
                             "fe80::99");
  Message middle = RelayReply(inner, {}, "fe80::98");
  Message outer = RelayReply(middle, {{OptInterfaceID, Text("site1/eth1/custs.100.200")},
                                      {OptClientLinkLayerAddr, Hex("0001 020000000001")}});
  // The round trip through bytes makes the nested layers parsed from the wire.
  auto info = UnwrapDHCPv6(*ParseMessage(EncodeMessage(outer)));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(EncodeMessage(info->InnerMessage), EncodeMessage(reply));
  // Tag, interface, peer and MAC all match the outer layer, not the inner layer's custs.7, eth9,
  // fe80::99 and its 0a MAC.
  EXPECT_EQ(info->Tag, kTag);
  EXPECT_EQ(info->DownstreamIface, "eth1");
  EXPECT_EQ(info->PeerAddr.String(), "fe80::1");
  EXPECT_EQ(info->ClientMAC, kMAC);
}

TEST(UnwrapDHCPv6, Errors) {
  Message reply = Message::ClientServer(MsgReply, {0, 0, 1});
  Message forw = RelayReply(reply, {{OptInterfaceID, Text("custs.1")}});
  // RelayReply only builds RELAY-REPL, so the type byte is changed to RELAY-FORW in the encoding
  // and the result is parsed again.
  forw = *ParseMessage([&] {
    auto b = EncodeMessage(forw);
    b[0] = MsgRelayForw;
    return b;
  }());
  Message noRelayMsg = Message::Relay(MsgRelayRepl, 0, IPAddr(), IPAddr());
  noRelayMsg.AppendOption(OptInterfaceID, Text("custs.1"));
  Message nothing = Message::Relay(MsgRelayRepl, 0, IPAddr(), IPAddr());

  struct Case {
    const char* name;
    Message msg;
    const char* error;
  } cases[] = {
      {"bare REPLY", reply, "not a relay message"},
      {"RELAY-FORW from the server", forw, "not a Relay-Reply message"},
      {"no Interface-ID", RelayReply(reply, {}), "missing required option"},
      {"no Interface-ID nor Relay Message", nothing, "missing required option"},
      {"empty Interface-ID", RelayReply(reply, {{OptInterfaceID, {}}}), "missing required option"},
      {"four parts", RelayReply(reply, {{OptInterfaceID, Text("a/b/c/custs.1")}}), "invalid Interface-ID format"},
      {"not a customer name", RelayReply(reply, {{OptInterfaceID, Text("site1/eth1/vlan100")}}),
       "failed to parse Interface-ID"},
      {"no Relay Message", noRelayMsg, "RELAY-REPL without Relay Message option"},
  };
  // The cases show the order of the checks: relay or not, then the type, then a non-empty
  // Interface-ID, then its format; a missing Relay Message is reported only when an Interface-ID
  // is present.
  for (const auto& c : cases) {
    auto info = UnwrapDHCPv6(c.msg);
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().Message(), c.error) << c.name;
  }
  // Besides its text, the missing-option error carries the ErrMissingRequired kind.
  EXPECT_TRUE(UnwrapDHCPv6(nothing).error().Is(ErrMissingRequired));
}

TEST(ShouldForwardToClient, OnlyServerToClientTypes) {
  // All 256 type values, including 0 and codes without a name, are tried; only the three
  // server-to-client types are forwarded.
  for (int type = 0; type <= 255; ++type) {
    bool want = type == MsgAdvertise || type == MsgReply || type == MsgReconfigure;
    EXPECT_EQ(ShouldForwardToClient(Message::ClientServer(static_cast<uint8_t>(type), {})), want) << type;
  }
}

}  // namespace
}  // namespace tallowgate::dhcpv6
