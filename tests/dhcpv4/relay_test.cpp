/*
 * Tests the relay side of the DHCPv4 code: putting relay agent information (option 82) into client
 * messages, and reading server replies and writing them back for the client. Discover and Reply
 * build already-parsed messages; the other tests either start from those or from raw bytes. The
 * byte-level paths RelayClientRequest, RelayClientRequestInto, ReadReply and
 * EncodeWithoutRelayInfoInto are each checked against the slower route of ParseMessage followed by
 * AddRelayInfo or EncodeMessage, over tables of message shapes, with one output buffer reused
 * across cases. The remaining tests fix the Circuit ID format "site/iface/custs.outer[.inner]",
 * the Remote ID, giaddr forms, which replies are forwarded and to where, the ACK digest and the
 * address a RELEASE or DECLINE gives back.
 */
#include "dhcpv4/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tallowgate::dhcpv4 {
namespace {

using Bytes = std::vector<uint8_t>;
using packet::VlanTag;

// Copies the characters without a terminating zero, so option values and Circuit IDs compare byte
// for byte.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A parsed client message: the relay only ever sees what the codec gives.
Message Discover() {
  Message m;
  m.Op = 1;
  m.HType = 1;
  m.Hops = 3;
  m.Xid = 0x11223344;
  m.CIAddr = m.YIAddr = m.SIAddr = IPAddr::V4(0, 0, 0, 0);
  m.GIAddr = IPAddr::V4(10, 9, 9, 9);
  m.CHAddr = {0x02, 0, 0, 0, 0, 0x01};
  // Option 53 value 1 is DISCOVER; option 12 gives the message a second option for ordering
  // checks.
  m.Options = {{53, {1}}, {12, B("host")}};
  return m;
}

// A server reply whose option 82 holds the given sub-options.
Message Reply(uint8_t type, const OptionMap& subs) {
  // Starting from Discover keeps xid and chaddr, so destination tests can compare against
  // m.CHAddr.
  Message m = Discover();
  m.Op = 2;
  m.YIAddr = IPAddr::V4(10, 1, 2, 3);
  m.SIAddr = IPAddr::V4(10, 0, 0, 1);
  m.GIAddr = IPAddr::V4(10, 1, 0, 1);
  // The option map is replaced whole, so only 53 and 82 remain; key 82 is present even for an
  // empty sub-option map, which is why tests wanting no option 82 erase it.
  m.Options = {{53, {type}}, {82, EncodeSubOptions(subs)}};
  return m;
}

Message ReplyWithCircuit(std::string_view circuit) {
  // Sub-option 1 is the Circuit ID and sub-option 2 the Remote ID, here the fixed "1".
  return Reply(MessageTypeOffer, {{1, B(circuit)}, {2, B("1")}});
}

TEST(AddRelayInfo, ClientBytesToServerBytes) {
  // A client DISCOVER as it arrives: hops 3, giaddr 10.9.9.9, option 82 of
  // its own (sub-options 1, 2 and 9), Pads, option 12 twice, options out of
  // order.
  Bytes in(240, 0);
  in[0] = 1, in[1] = 1, in[2] = 6, in[3] = 3;
  in[24] = 10, in[25] = 9, in[26] = 9, in[27] = 9;
  in[28] = 0x02, in[33] = 0x01;
  in[236] = 99, in[237] = 130, in[238] = 83, in[239] = 99;
  // Option 82 of length 13 holds sub-options 1 ("fake"), 2 ("x") and 9 (bytes 0, 9); option 12
  // arrives as "ho" and "st", with Pads between.
  in.insert(in.end(), {53, 1, 1, 0, 0, 12, 2, 'h', 'o', 82, 13, 1, 4, 'f', 'a', 'k', 'e', 2, 1, 'x', 9,
                       2, 0, 9, 0, 12, 2, 's', 't', 255});
  auto m = ParseMessage(in);
  ASSERT_TRUE(m);
  auto wire = AddRelayInfo(*m, IPAddr::V4(10, 1, 0, 1), VlanTag{100, 200}, "site1", "eth1");
  ASSERT_TRUE(wire);

  // The expected header is the input's with only giaddr changed; the options are rebuilt below.
  Bytes want = in;
  want.resize(240);
  want[24] = 10, want[25] = 1, want[26] = 0, want[27] = 1;  // giaddr replaced, hops kept
  std::string circuit = "site1/eth1/custs.100.200";
  // Options come out in ascending code, 12 joined to "host"; option 82 length is 26 for sub-option
  // 1 (2 + 24 characters) plus 9 for sub-option 2 "100.200", so 35, and the client's own
  // sub-options 1, 2 and 9 are all gone.
  want.insert(want.end(), {12, 4, 'h', 'o', 's', 't', 53, 1, 1, 82,
                           static_cast<uint8_t>(2 + circuit.size() + 9), 1,
                           static_cast<uint8_t>(circuit.size())});
  want.insert(want.end(), circuit.begin(), circuit.end());
  want.insert(want.end(), {2, 7, '1', '0', '0', '.', '2', '0', '0', 255});
  // 240 + 6 + 3 + 37 + 1 = 287 bytes, so zeros pad the message to the 300-byte minimum.
  want.resize(300, 0);
  EXPECT_EQ(*wire, want);
  // AddRelayInfo both returns the encoding and edits the message passed to it.
  EXPECT_EQ(m->GIAddr, IPAddr::V4(10, 1, 0, 1)) << "msg itself is changed";
}

// With inner tag 0 the Circuit ID and Remote ID carry only the outer VLAN, as "custs.100" and
// "100".
TEST(AddRelayInfo, CircuitAndRemoteIDsForEachTagForm) {
  struct Case {
    VlanTag tag;
    const char* circuit;
    const char* remote;
  } cases[] = {
      {{100, 200}, "site1/eth1/custs.100.200", "100.200"},
      {{100, 0}, "site1/eth1/custs.100", "100"},
  };
  for (const auto& c : cases) {
    Message m = Discover();
    ASSERT_TRUE(AddRelayInfo(m, IPAddr::V4(10, 1, 0, 1), c.tag, "site1", "eth1"));
    auto subs = ParseSubOptions(m.Options.at(82));
    ASSERT_TRUE(subs);
    EXPECT_EQ(*subs, (OptionMap{{1, B(c.circuit)}, {2, B(c.remote)}})) << c.circuit;
  }
}

// Only an IPv4 address, or an IPv6 address in IPv4-mapped form, reaches the wire; any other IPv6
// address and an empty address both give 0.0.0.0.
TEST(AddRelayInfo, GiaddrForms) {
  struct Case {
    const char* giaddr;  // nullptr: absent
    Bytes wire;
  } cases[] = {
      {"10.1.0.1", {10, 1, 0, 1}},
      {"::ffff:10.1.0.2", {10, 1, 0, 2}},
      {"2001:db8::1", {0, 0, 0, 0}},
      {nullptr, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Message m = Discover();
    // A default-constructed IPAddr stands for an absent giaddr.
    IPAddr addr = c.giaddr ? *IPAddr::Parse(c.giaddr) : IPAddr();
    auto wire = AddRelayInfo(m, addr, VlanTag{7, 0}, "s", "e");
    ASSERT_TRUE(wire);
    EXPECT_EQ(Bytes(wire->begin() + 24, wire->begin() + 28), c.wire) << (c.giaddr ? c.giaddr : "absent");
  }
}

TEST(AddRelayInfo, LongCircuitIDSplitsAtBothLevelsAndReadsBack) {
  // The Circuit ID becomes 300 + "/eth1/custs.100.200" = 319 bytes, past what one sub-option
  // holds.
  std::string site(300, 's');
  Message m = Discover();
  auto wire = AddRelayInfo(m, IPAddr::V4(10, 1, 0, 1), VlanTag{100, 200}, site, "eth1");
  ASSERT_TRUE(wire);
  // Top-level pieces: 82 must appear twice (332 bytes of sub-options),
  // the first piece full, and the last option before End.
  std::vector<std::pair<uint8_t, size_t>> pieces;
  // Walks options by code and length up to End; pieces also collects 12 and 53, so only the last
  // two entries are checked.
  for (size_t i = 240; (*wire)[i] != 255; i += 2 + (*wire)[i + 1]) pieces.emplace_back((*wire)[i], (*wire)[i + 1]);
  ASSERT_GE(pieces.size(), 2u);
  // Sub-option 1 takes 2 + 255 + 2 + 64 = 323 bytes and sub-option 2 takes 9, 332 in all, split at
  // top level into 255 + 77.
  EXPECT_EQ(pieces[pieces.size() - 2], (std::pair<uint8_t, size_t>{82, 255}));
  EXPECT_EQ(pieces.back(), (std::pair<uint8_t, size_t>{82, 77}));
  // Sub-option 1 (319 bytes) is itself split 255 + 64.
  EXPECT_EQ(Bytes(wire->begin() + 251, wire->begin() + 253), (Bytes{1, 255}));

  auto back = ParseMessage(*wire);
  ASSERT_TRUE(back);
  auto info = ParseRelayInfo(*back);
  ASSERT_TRUE(info);
  // Reading the reply back joins both levels of pieces into the full 300-byte site.
  EXPECT_EQ(info->SiteID, site);
  EXPECT_EQ(info->DownstreamIface, "eth1");
  EXPECT_EQ(info->Tag, (VlanTag{100, 200}));
}

// The client path sends RelayClientRequest's bytes: over a table of client
// messages they must be AddRelayInfo's on the parsed message, the message
// type MessageType's, and every failure ParseMessage's.
TEST(RelayClientRequest, MatchesParseAndAddRelayInfo) {
  auto message = [](std::initializer_list<uint8_t> options, auto edit) {
    Bytes in(240, 0);
    in[0] = 1, in[1] = 1, in[2] = 6, in[3] = 3;
    in[4] = 0x11, in[7] = 0x44, in[10] = 0x80;
    in[12] = 192, in[15] = 7, in[24] = 10, in[25] = 9, in[26] = 9, in[27] = 9;
    in[28] = 0x02, in[33] = 0x01;
    in[236] = 99, in[237] = 130, in[238] = 83, in[239] = 99;
    in.insert(in.end(), options);
    edit(in);
    return in;
  };
  auto same = [](Bytes&) {};
  Bytes many;  // more options than the fast path keeps in view
  // 80 one-byte options with codes 100 to 179, 240 bytes of options in all.
  for (uint8_t code = 100; code < 180; ++code) many.insert(many.end(), {code, 1, code});
  Bytes manyIn = message({}, same);
  manyIn.insert(manyIn.end(), many.begin(), many.end());
  manyIn.push_back(255);
  Bytes longValue = message({}, same);
  // Three 200-byte pieces of option 43 that parsing joins into one 600-byte value, which then has
  // to be split again on output.
  for (int i = 0; i < 3; ++i) {
    longValue.insert(longValue.end(), {43, 200});
    longValue.insert(longValue.end(), 200, static_cast<uint8_t>(i));
  }
  longValue.insert(longValue.end(), {53, 1, 3, 255});

  struct Case {
    const char* name;
    Bytes in;
    // Defaults let most cases name only their bytes; a few override site or giaddr.
    std::string site = "site1";
    IPAddr giaddr = IPAddr::V4(10, 1, 0, 1);
  } cases[] = {
      {"discover", message({53, 1, 1, 61, 3, 1, 2, 3, 55, 3, 1, 3, 6, 255}, same)},
      {"own option 82, pads, repeats, out of order",
       message({53, 1, 1, 0, 0, 12, 2, 'h', 'o', 82, 3, 1, 1, 'x', 9, 2, 0, 9, 0, 12, 2, 's', 't', 255}, same)},
      {"option 53 split in two", message({53, 1, 1, 53, 1, 1, 255}, same)},
      {"empty option 53, bytes after End", message({53, 0, 12, 0, 255, 7, 7, 7}, same)},
      {"no options", message({255}, same)},
      {"values joined past 255 bytes", longValue},
      {"more options than kept in view", manyIn},
      {"hlen over 16, text fields full",
       message({53, 1, 3, 255},
               [](Bytes& b) {
                 // hlen 40 is above the 16-byte chaddr field, and chaddr, sname and file hold no
                 // zero byte.
                 b[2] = 40;
                 std::fill(b.begin() + 28, b.begin() + 236, 'a');
               })},
      {"hlen 0, text after a zero",
       message({53, 1, 3, 255},
               [](Bytes& b) {
                 b[2] = 0;
                 // Bytes after the first zero of sname and file must be treated the same by both
                 // paths.
                 b[44] = 's', b[46] = 'x', b[108] = 'f', b[109] = 0, b[200] = 'y';
               })},
      {"IPv6 giaddr", message({53, 1, 1, 255}, same), "site1", *IPAddr::Parse("2001:db8::1")},
      {"long circuit ID", message({53, 1, 1, 255}, same), std::string(300, 's')},
      {"too short", Bytes(239, 0)},
      {"no cookie", message({255}, [](Bytes& b) { b[239] = 0; })},
      {"no End", message({53, 1, 1}, same)},
      {"no length", message({53, 1, 1, 12}, same)},
      {"runs past the end", message({53, 1, 1, 12, 9, 'a', 255}, same)},
      {"malformed past the kept options", [&] {
         // The malformed option 12, with length 9 and no value, comes after all 80 options, so an
         // error must be found even past them.
         Bytes b = message({}, same);
         b.insert(b.end(), many.begin(), many.end());
         b.insert(b.end(), {12, 9});
         return b;
       }()},
  };
  for (const auto& c : cases) {
    auto fast = RelayClientRequest(c.in, c.giaddr, VlanTag{100, 200}, c.site, "eth1");
    auto m = ParseMessage(c.in);
    // Both paths must succeed or fail together; on failure their error texts must match too.
    ASSERT_EQ(bool(fast), bool(m)) << c.name;
    if (!m) {
      EXPECT_EQ(fast.error().Message(), m.error().Message()) << c.name;
      continue;
    }
    auto slow = AddRelayInfo(*m, c.giaddr, VlanTag{100, 200}, c.site, "eth1");
    // The fast path's bytes must equal AddRelayInfo's encoding of the parsed message, byte for
    // byte.
    EXPECT_EQ(fast->Bytes, *slow) << c.name;
    EXPECT_EQ(fast->MessageType, m->MessageType()) << c.name;
  }
}

// One buffer through messages of different lengths, as the relay reuses
// the buffers of sent messages: each time it holds exactly what a fresh
// encoding gives, nothing of the message before, also after a failure and
// after a Circuit ID long enough to be split.
TEST(RelayClientRequestInto, AReusedBufferHoldsOnlyTheNewMessage) {
  Message big = Discover();
  // Option 43 of 600 bytes plus full sname and file make this the longest output, so later shorter
  // steps show any leftover bytes.
  big.Options[43] = Bytes(600, 0xAB);  // past 255: split, over 600 bytes in all
  big.SName = std::string(63, 's');
  big.File = std::string(127, 'f');
  // Both inputs come from EncodeMessage, so they are valid wire messages.
  const Bytes bigIn = EncodeMessage(big), smallIn = EncodeMessage(Discover());
  const std::string longSite(300, 'L');
  struct Step {
    const char* name;
    Bytes in;
    std::string site = "site1";
    VlanTag tag{100, 200};
  } steps[] = {
      {"long message", bigIn},
      {"short after long", smallIn},
      {"single tag", smallIn, "site1", {7, 0}},
      {"malformed", Bytes(100, 0)},
      {"after a failure", smallIn, "", {65535, 65535}},
      {"long circuit ID", smallIn, longSite},
      {"long message again", bigIn, "x", {10, 9}},
      {"short after a long circuit ID", smallIn},
  };
  // out is never cleared between steps; each RelayClientRequestInto call must set its whole
  // contents.
  Bytes out;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const IPAddr giaddr = IPAddr::V4(10, 1, 0, 1);
    auto fresh = RelayClientRequest(step.in, giaddr, step.tag, step.site, "eth1");
    auto type = RelayClientRequestInto(step.in, giaddr, step.tag, step.site, "eth1", out);
    ASSERT_EQ(bool(type), bool(fresh));
    if (!fresh) {
      EXPECT_EQ(type.error().Message(), fresh.error().Message());
      continue;
    }
    EXPECT_EQ(out, fresh->Bytes);
    EXPECT_EQ(*type, fresh->MessageType);
  }
}

// The reply path reads a server's reply in place and writes it for the
// client straight from its bytes: everything it takes must be what the
// decoded Message gives, and the bytes what encoding it without option 82
// gives, for replies of every shape, into one buffer reused throughout.
TEST(ReadReply, MatchesParseMessageOnTheReplyPath) {
  auto reply = [](std::initializer_list<uint8_t> options, auto edit) {
    Bytes in(240, 0);
    in[0] = 2, in[1] = 1, in[2] = 6;
    in[4] = 0x11, in[7] = 0x44;
    in[16] = 10, in[17] = 1, in[18] = 2, in[19] = 3;  // yiaddr
    in[24] = 10, in[25] = 1, in[27] = 1;              // giaddr
    in[28] = 0x02, in[33] = 0x01;
    in[236] = 99, in[237] = 130, in[238] = 83, in[239] = 99;
    in.insert(in.end(), options);
    edit(in);
    return in;
  };
  auto same = [](Bytes&) {};
  // Option 82 of Circuit ID "eth1/custs.100.200" and Remote ID "1".
  const Bytes info = {82, 23, 1, 18, 'e', 't', 'h', '1', '/', 'c', 'u', 's', 't', 's', '.', '1',
                      '0', '0', '.', '2', '0', '0', 2, 1, '1'};
  // Places the option 82 bytes between the given options; with() adds no End, so callers include
  // 255 in after when they want one.
  auto with = [&](std::initializer_list<uint8_t> before, std::initializer_list<uint8_t> after) {
    Bytes options(before);
    options.insert(options.end(), info.begin(), info.end());
    options.insert(options.end(), after);
    Bytes in = reply({}, same);
    in.insert(in.end(), options.begin(), options.end());
    return in;
  };
  // 80 options before option 82 and option 53, so both are found only far into the options area.
  Bytes many = reply({}, same);  // more options than the in-place writer keeps in view
  for (uint8_t code = 100; code < 180; ++code) many.insert(many.end(), {code, 1, code});
  many.insert(many.end(), info.begin(), info.end());
  many.insert(many.end(), {53, 1, 5, 255});

  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"ack, option 82 last", with({53, 1, 5, 51, 4, 0, 0, 0x0e, 0x10, 1, 4, 255, 255, 255, 0}, {255})},
      {"ack, option 82 in the middle", with({53, 1, 5}, {51, 4, 0, 0, 0x0e, 0x10, 3, 4, 10, 1, 0, 1, 255})},
      {"ack, option 82 first, pads around it", with({0, 0}, {0, 53, 1, 5, 0, 255, 9, 9})},
      {"offer without option 82", reply({53, 1, 2, 1, 4, 255, 255, 255, 0, 255}, same)},
      {"option 82 in two pieces", [&] {
         // The first piece holds 10 of option 82's 23 value bytes, then an unrelated option 12,
         // then a 13-byte piece with the rest; the reader must join across the option between.
         Bytes in = reply({53, 1, 5, 82, 10}, same);
         in.insert(in.end(), info.begin() + 2, info.begin() + 12);
         in.insert(in.end(), {12, 1, 'h', 82, 13});
         in.insert(in.end(), info.begin() + 12, info.end());
         in.push_back(255);
         return in;
       }()},
      {"Circuit ID in two sub-option pieces",
       reply({53, 1, 5, 82, 23, 1, 5, 'e', 't', 'h', '1', '/', 2, 1, '9', 1, 11, 'c', 'u', 's', 't', 's', '.', '1', '0',
              '0', '.', '7', 255},
             same)},
      {"sub-option End ends option 82's reading",
       reply({53, 1, 5, 82, 12, 255, 1, 9, 'c', 'u', 's', 't', 's', '.', '1', '0', '0', 255}, same)},
      {"sub-option runs past option 82", reply({53, 1, 5, 82, 4, 1, 20, 'c', 'u', 255}, same)},
      {"no Circuit ID", reply({53, 1, 5, 82, 3, 2, 1, '1', 255}, same)},
      {"empty Circuit ID", reply({53, 1, 5, 82, 2, 1, 0, 255}, same)},
      {"option 53 split in two", with({53, 0, 53, 1, 5}, {255})},
      {"option 53 two bytes", with({53, 2, 5, 5}, {255})},
      {"lease split in two", with({53, 1, 5, 51, 2, 0, 0, 51, 2, 0x0e, 0x10}, {255})},
      {"lease of 3 bytes", with({53, 1, 5, 51, 3, 0, 0x0e, 0x10}, {255})},
      {"infinite lease", with({53, 1, 5, 51, 4, 255, 255, 255, 255}, {255})},
      {"overloaded sname and file",
       reply({53, 1, 5, 52, 1, 3, 255},
             [](Bytes& b) {
               // Option 52 value 3 marks both sname and file as holding options, here 15 and 12
               // written into those fields.
               b[44] = 15, b[45] = 1, b[46] = 'x', b[47] = 255;
               b[108] = 12, b[109] = 1, b[110] = 'y', b[111] = 255;
             })},
      {"sname and file full, hlen over 16",
       with({53, 1, 5},
            {255})},
      {"nak with ciaddr", with({53, 1, 6}, {255})},
      {"ack without yiaddr, broadcast flag", with({53, 1, 5}, {255})},
      {"values joined past 255 bytes", [&] {
         Bytes in = with({53, 1, 5}, {});
         for (int i = 0; i < 2; ++i) {
           in.insert(in.end(), {43, 200});
           in.insert(in.end(), 200, static_cast<uint8_t>(i));
         }
         in.push_back(255);
         return in;
       }()},
      {"more options than kept in view", many},
      {"too short", Bytes(239, 0)},
      {"no cookie", reply({255}, [](Bytes& b) { b[239] = 0; })},
      {"no End", with({53, 1, 5}, {})},
      {"no length", with({53, 1, 5}, {12})},
      {"runs past the end", with({53, 1, 5}, {12, 9, 'a', 255})},
  };
  // Edits of cases that share their options with another.
  for (auto& c : cases) {
    // These cases share their options with others through with(), which takes no edit, so their
    // header edits are made here.
    const std::string_view name = c.name;
    if (name == "sname and file full, hlen over 16") {
      c.in[2] = 40;
      std::fill(c.in.begin() + 28, c.in.begin() + 236, 'a');
    }
    if (name == "nak with ciaddr") c.in[12] = 10, c.in[15] = 9;
    if (name == "ack without yiaddr, broadcast flag") std::fill_n(c.in.begin() + 16, 4, 0), c.in[10] = 0x80;
  }

  // 0xEE fill in a buffer longer than any output: a stale byte left from earlier would make out
  // differ from the fresh encoding.
  Bytes out(2000, 0xEE);  // longer than any case: what it held must go
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = ReadReply(c.in);
    auto m = ParseMessage(c.in);
    auto written = EncodeWithoutRelayInfoInto(c.in, out);
    ASSERT_EQ(bool(view), bool(m));
    ASSERT_EQ(bool(written), bool(m));
    if (!m) {
      EXPECT_EQ(view.error().Message(), m.error().Message());
      EXPECT_EQ(written.error().Message(), m.error().Message());
      continue;
    }
    EXPECT_EQ(view->MessageType, m->MessageType());
    // Every value the reply path needs is compared between the in-place view and the decoded
    // Message.
    EXPECT_EQ(ParseRelayInfo(*view), ParseRelayInfo(*m));
    EXPECT_EQ(ExtractAckDigest(*view), ExtractAckDigest(*m));
    EXPECT_EQ(ShouldForwardToClient(*view), ShouldForwardToClient(*m));
    const ClientDestinationView dest = GetClientDestination(*view);
    // dest.MAC is a view into the input, so it is copied into a HardwareAddr to compare with
    // ClientDestination.
    EXPECT_EQ((ClientDestination{dest.IP, HardwareAddr(dest.MAC.begin(), dest.MAC.end())}), GetClientDestination(*m));
    EXPECT_EQ(view->GIAddr, m->GIAddr);
    // The expected bytes are the decoded reply with option 82 erased and encoded again.
    Message stripped = *m;
    stripped.Options.erase(OptionRelayAgentInfo);
    EXPECT_EQ(out, EncodeMessage(stripped));
  }
}

// Site and interface may be dropped from the left, the last part must be "custs." with one or two
// numbers (leading zeros accepted), and any other prefix, a fourth part or a third number gives
// nothing.
TEST(ParseRelayInfo, CircuitIDForms) {
  struct Case {
    const char* circuit;
    std::optional<RelayInfo> want;
  } cases[] = {
      {"site1/eth1/custs.100.200", RelayInfo{{100, 200}, "site1", "eth1", "custs.100.200"}},
      {"site1/eth1/custs.100", RelayInfo{{100, 0}, "site1", "eth1", "custs.100"}},
      {"site1/custs.100.200", RelayInfo{{100, 200}, "site1", "", "custs.100.200"}},
      {"custs.100.200", RelayInfo{{100, 200}, "", "", "custs.100.200"}},
      {"/eth1/custs.0100", RelayInfo{{100, 0}, "", "eth1", "custs.0100"}},
      {"a/b/c/custs.100", std::nullopt},
      {"site1/eth1/vlan100", std::nullopt},
      {"site1/eth1/custs.1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRelayInfo(ReplyWithCircuit(c.circuit)), c.want) << c.circuit;
}

// No option 82, option 82 without sub-option 1, and a sub-option longer than option 82 each give
// no RelayInfo.
TEST(ParseRelayInfo, MissingOrUnreadableOption82) {
  Message none = Reply(MessageTypeOffer, {});
  none.Options.erase(82);
  EXPECT_FALSE(ParseRelayInfo(none));
  EXPECT_FALSE(ParseRelayInfo(Reply(MessageTypeOffer, {{2, B("100.200")}}))) << "no Circuit ID";
  Message truncated = Reply(MessageTypeOffer, {});
  truncated.Options[82] = {1, 20, 'c', 'u'};
  EXPECT_FALSE(ParseRelayInfo(truncated)) << "sub-option runs past option 82";
}

TEST(StripRelayInfo, CopiesWithoutOption82) {
  Message reply = ReplyWithCircuit("site1/eth1/custs.100.200");
  // StripRelayInfo returns a copy; the reply passed in keeps option 82.
  Message stripped = StripRelayInfo(reply);
  EXPECT_FALSE(stripped.Options.contains(82));
  EXPECT_TRUE(reply.Options.contains(82)) << "original untouched";
  reply.Options.erase(82);
  EXPECT_EQ(stripped, reply);
}

// The digest holds yiaddr, siaddr, lease time and giaddr; option 51 bytes 0, 0, 0x0e, 0x10 read as
// 3600 seconds.
TEST(ExtractAckDigest, AckOnly) {
  Message ack = Reply(MessageTypeAck, {});
  ack.Options[51] = {0, 0, 0x0e, 0x10};
  auto d = ExtractAckDigest(ack);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (AckDigest{IPAddr::V4(10, 1, 2, 3), IPAddr::V4(10, 0, 0, 1), std::chrono::seconds(3600),
                           IPAddr::V4(10, 1, 0, 1)}));

  ack.Options.erase(51);
  // A missing option 51, or one not 4 bytes long, gives a lease of 0 rather than no digest; a
  // non-ACK gives no digest at all.
  EXPECT_EQ(ExtractAckDigest(ack)->LeaseTime, std::chrono::seconds(0)) << "no option 51";
  ack.Options[51] = {0, 0, 0x0e};
  EXPECT_EQ(ExtractAckDigest(ack)->LeaseTime, std::chrono::seconds(0)) << "3-byte option 51";
  EXPECT_FALSE(ExtractAckDigest(Reply(MessageTypeOffer, {})));
}

TEST(ShouldForwardToClient, ByMessageType) {
  for (int t = 0; t <= 9; ++t) {
    // Only OFFER (2), ACK (5) and NAK (6) go on to the client.
    bool want = t == 2 || t == 5 || t == 6;
    EXPECT_EQ(ShouldForwardToClient(Reply(static_cast<uint8_t>(t), {})), want) << t;
  }
  Message noType = Reply(MessageTypeAck, {});
  noType.Options.erase(53);
  EXPECT_FALSE(ShouldForwardToClient(noType));
  noType.Options[53] = {5, 5};
  // Option 53 counts only at exactly one byte, so a 2-byte value means no type.
  EXPECT_FALSE(ShouldForwardToClient(noType)) << "2-byte option 53";
}

TEST(GetClientDestination, BroadcastFlagOrUnicast) {
  Message offer = Reply(MessageTypeOffer, {});
  offer.Flags = 0x8000;
  EXPECT_EQ(GetClientDestination(offer),
            (ClientDestination{IPAddr::V4(255, 255, 255, 255), HardwareAddr(6, 0xff)}));
  offer.Flags = 0;
  EXPECT_EQ(GetClientDestination(offer), (ClientDestination{IPAddr::V4(10, 1, 2, 3), offer.CHAddr}));

}

// Replies that grant no address never go to 0.0.0.0: to ciaddr when the
// client holds one and asked for no broadcast, else to everyone.
TEST(GetClientDestination, RepliesWithoutYiaddr) {
  const ClientDestination broadcast{IPAddr::V4(255, 255, 255, 255), HardwareAddr(6, 0xff)};
  const IPAddr none = IPAddr::V4(0, 0, 0, 0), ciaddr = IPAddr::V4(10, 1, 2, 7);
  struct Case {
    uint8_t type;
    IPAddr yiaddr, ciaddr;
    uint16_t flags;
    bool toCiaddr;
  };
  // A NAK ignores yiaddr; a reply without yiaddr goes to ciaddr only when ciaddr is set and the
  // broadcast flag is clear, else to broadcast.
  const Case cases[] = {
      {MessageTypeNak, none, none, 0, false},
      {MessageTypeNak, none, ciaddr, 0, true},
      {MessageTypeNak, none, ciaddr, 0x8000, false},
      {MessageTypeNak, IPAddr::V4(10, 1, 2, 3), none, 0, false},  // a NAK grants nothing, whatever yiaddr says
      {MessageTypeAck, none, ciaddr, 0, true},                    // answer to a DHCPINFORM
      {MessageTypeAck, none, none, 0, false},
      {MessageTypeAck, none, ciaddr, 0x8000, false},
  };
  for (const Case& c : cases) {
    Message m = Reply(c.type, {});
    m.YIAddr = c.yiaddr;
    m.CIAddr = c.ciaddr;
    m.Flags = c.flags;
    EXPECT_EQ(GetClientDestination(m), (c.toCiaddr ? ClientDestination{ciaddr, m.CHAddr} : broadcast))
        << int(c.type) << " " << c.ciaddr.String() << " " << c.flags;
  }
}

}  // namespace
}  // namespace tallowgate::dhcpv4

namespace tallowgate::dhcpv4 {
namespace {

// What a client gives back: ciaddr of a RELEASE, option 50 of a DECLINE,
// and nothing from any other message or an unusable field.
TEST(ReturnedAddress, ReleaseCiaddrAndDeclineOption50) {
  struct Case {
    const char* what;
    uint8_t type;
    IPAddr ciaddr;
    std::vector<uint8_t> option50;
    std::optional<IPAddr> want;
  } cases[] = {
      {"RELEASE", MessageTypeRelease, IPAddr::V4(10, 1, 2, 3), {}, IPAddr::V4(10, 1, 2, 3)},
      {"RELEASE without ciaddr", MessageTypeRelease, IPAddr::V4(0, 0, 0, 0), {10, 1, 2, 4}, std::nullopt},
      {"DECLINE", MessageTypeDecline, IPAddr::V4(10, 1, 2, 3), {10, 1, 2, 4}, IPAddr::V4(10, 1, 2, 4)},
      {"DECLINE with a short option 50", MessageTypeDecline, IPAddr(), {10, 1, 2}, std::nullopt},
      {"DECLINE without option 50", MessageTypeDecline, IPAddr::V4(10, 1, 2, 3), {}, std::nullopt},
      {"REQUEST", MessageTypeRequest, IPAddr::V4(10, 1, 2, 3), {10, 1, 2, 4}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Message m;
    m.Options[OptionMessageType] = {c.type};
    m.CIAddr = c.ciaddr;
    if (!c.option50.empty()) m.Options[OptionRequestedIP] = c.option50;
    // Encoding and parsing again makes the message look exactly as one read from the wire.
    auto parsed = ParseMessage(EncodeMessage(m));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(ReturnedAddress(*parsed), c.want);
  }
}

}  // namespace
}  // namespace tallowgate::dhcpv4
