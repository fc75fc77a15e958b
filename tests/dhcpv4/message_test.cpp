#include "dhcpv4/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>

namespace tallowgate::dhcpv4 {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;

// A 240-byte header of a DISCOVER-like BOOTREQUEST (hlen 6, chaddr
// 02:00:00:00:00:01) followed by the magic cookie, then the given bytes.
Bytes Wire(std::initializer_list<uint8_t> options) {
  Bytes b(240, 0);
  b[0] = 1;  // BOOTREQUEST
  b[1] = 1;  // Ethernet
  b[2] = 6;
  b[3] = 2;  // hops
  b[4] = 0xde, b[5] = 0xad, b[6] = 0xbe, b[7] = 0xef;
  b[8] = 0, b[9] = 7;        // secs
  b[10] = 0x80, b[11] = 0;   // flags
  b[12] = 192, b[13] = 0, b[14] = 2, b[15] = 9;  // ciaddr
  b[28] = 2, b[33] = 1;
  b[236] = 99, b[237] = 130, b[238] = 83, b[239] = 99;
  b.insert(b.end(), options);
  return b;
}

// The options area (after the cookie) of an encoded message.
Bytes OptionsOf(const Bytes& wire) { return Bytes(wire.begin() + 240, wire.end()); }

TEST(ParseMessage, ReadsHeaderAndOptions) {
  Bytes wire = Wire({53, 1, 1, 0, 0, 12, 2, 'a', 'b', 255, 0xff, 0x01});
  std::copy_n("server", 6, wire.begin() + 44);
  std::copy_n("boot.img", 8, wire.begin() + 108);
  auto m = ParseMessage(wire);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Op, 1);
  EXPECT_EQ(m->HType, 1);
  EXPECT_EQ(m->Hops, 2);
  EXPECT_EQ(m->Xid, 0xdeadbeefu);
  EXPECT_EQ(m->Secs, 7);
  EXPECT_EQ(m->Flags, 0x8000);
  EXPECT_EQ(m->CIAddr, IPAddr::V4(192, 0, 2, 9));
  EXPECT_EQ(m->YIAddr, IPAddr::V4(0, 0, 0, 0));
  EXPECT_THAT(m->CHAddr, ElementsAre(2, 0, 0, 0, 0, 1));
  EXPECT_EQ(m->SName, "server");
  EXPECT_EQ(m->File, "boot.img");
  EXPECT_EQ(m->MessageType(), MessageTypeDiscover);
  // Pads skipped, bytes after End ignored.
  EXPECT_EQ(m->Options, (OptionMap{{53, {1}}, {12, {'a', 'b'}}}));
}

TEST(ParseMessage, RejectsMalformedMessages) {
  struct Case {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"empty", {}},
      {"header only", Bytes(236, 0)},
      {"one byte short of the cookie", Bytes(239, 0)},
      {"no End", Wire({53, 1, 1})},
      {"no options at all", Wire({})},
      {"code without length", Wire({53})},
      {"length past the end", Wire({12, 5, 'a', 'b', 255})},
      {"length past the end by one", Wire({12, 3, 'a', 'b', 'c'})},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseMessage(c.wire)) << c.name;

  Bytes cookie = Wire({255});
  cookie[239] = 98;
  EXPECT_FALSE(ParseMessage(cookie)) << "bad cookie";
}

TEST(ParseMessage, HeaderFieldLimits) {
  Bytes wire = Wire({255});
  wire[2] = 20;  // hlen above the 16-byte chaddr field
  for (int i = 0; i < 16; ++i) wire[28 + i] = static_cast<uint8_t>(i + 1);
  std::fill_n(wire.begin() + 44, 64, 's');   // sname with no zero byte
  std::fill_n(wire.begin() + 108, 128, 'f');  // file with no zero byte
  auto m = ParseMessage(wire);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->CHAddr.size(), 16u);
  EXPECT_EQ(m->CHAddr.back(), 16);
  EXPECT_EQ(m->SName, std::string(64, 's'));

  // Written back: hlen = chaddr length, sname and file keep 63 and 127.
  Bytes out = EncodeMessage(*m);
  EXPECT_EQ(out[2], 16);
  auto again = ParseMessage(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SName, std::string(63, 's'));
  EXPECT_EQ(again->File, std::string(127, 'f'));
}

TEST(ParseMessage, JoinsRepeatedOptionsAndReadsTypeOnlyAtExactLength) {
  auto m = ParseMessage(Wire({12, 2, 'h', 'o', 53, 2, 5, 5, 12, 0, 12, 3, 's', 't', '1', 255}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Options.at(12), (Bytes{'h', 'o', 's', 't', '1'}));
  EXPECT_EQ(m->MessageType(), 0) << "option 53 of 2 bytes is unusable";
}

TEST(EncodeMessage, WritesHeaderPadsTo300AndOrdersOptions) {
  Message m;
  m.Op = 2;
  m.HType = 1;
  m.Hops = 3;
  m.Xid = 0x01020304;
  m.Flags = FlagBroadcast;
  m.YIAddr = IPAddr::V4(10, 1, 2, 3);
  m.GIAddr = *IPAddr::Parse("2001:db8::1");  // no IPv4 form: written 0.0.0.0
  m.CHAddr = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  m.Options = {{82, {1, 1, 'x'}}, {61, {}}, {53, {2}}, {255, {9}}, {0, {9}}, {12, {'h'}}};

  Bytes out = EncodeMessage(m);
  ASSERT_EQ(out.size(), 300u);
  EXPECT_THAT(Bytes(out.begin(), out.begin() + 12),
              ElementsAre(2, 1, 6, 3, 1, 2, 3, 4, 0, 0, 0x80, 0));
  EXPECT_THAT(Bytes(out.begin() + 12, out.begin() + 28),
              ElementsAre(0, 0, 0, 0, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(Bytes(out.begin() + 236, out.begin() + 240), ElementsAre(99, 130, 83, 99));
  // Ascending codes, zero-length 61 kept as code+0, Pad/End entries dropped,
  // option 82 last, End, then zeros.
  Bytes want = {12, 1, 'h', 53, 1, 2, 61, 0, 82, 3, 1, 1, 'x', 255};
  want.resize(60, 0);
  EXPECT_EQ(OptionsOf(out), want);
}

TEST(EncodeMessage, CutsChaddrLongerThanItsField) {
  // hlen is one byte and chaddr 16: a longer address must not shift the
  // rest of the header or wrap hlen.
  Message m;
  m.CHAddr = Bytes(20, 0xab);
  m.CHAddr[15] = 0x0f;
  Bytes out = EncodeMessage(m);
  ASSERT_EQ(out.size(), 300u);
  EXPECT_EQ(out[2], 16);
  EXPECT_EQ(out[43], 0x0f);
  EXPECT_EQ(out[44], 0) << "sname starts clean";
  auto back = ParseMessage(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CHAddr, Bytes(m.CHAddr.begin(), m.CHAddr.begin() + 16));
}

TEST(EncodeMessage, SplitsLongValuesAndParsingJoinsThem) {
  // Lengths around the 255-byte boundary, at option and sub-option level.
  for (size_t len : {255u, 256u, 510u, 600u}) {
    Bytes value(len);
    for (size_t i = 0; i < len; ++i) value[i] = static_cast<uint8_t>(i * 7 + 1);
    Message m;
    m.Options = {{43, value}};
    Bytes out = EncodeMessage(m);
    // Walk the pieces: each is code 43 with 255 bytes but the last.
    size_t off = 240, seen = 0;
    while (out[off] == 43) {
      size_t n = out[off + 1];
      EXPECT_EQ(n, std::min<size_t>(255, len - seen)) << len;
      seen += n;
      off += 2 + n;
    }
    EXPECT_EQ(seen, len);
    EXPECT_EQ(out[off], 255);
    auto back = ParseMessage(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Options.at(43), value) << len;

    Bytes subs = EncodeSubOptions({{1, value}, {2, {'9'}}});
    EXPECT_EQ(subs.size(), len + 2 * ((len + 254) / 255) + 3) << len;
    auto parsed = ParseSubOptions(subs);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (OptionMap{{1, value}, {2, {'9'}}})) << len;
  }
}

TEST(SubOptions, NoEndRequiredButLengthsChecked) {
  EXPECT_EQ(*ParseSubOptions(Bytes{1, 2, 'a', 'b', 0, 2, 0}), (OptionMap{{1, {'a', 'b'}}, {2, {}}}));
  EXPECT_EQ(*ParseSubOptions(Bytes{1, 1, 'a', 255, 2, 9}), (OptionMap{{1, {'a'}}}));
  EXPECT_TRUE(ParseSubOptions(Bytes{})->empty());
  EXPECT_FALSE(ParseSubOptions(Bytes{1, 3, 'a'}));
  EXPECT_FALSE(ParseSubOptions(Bytes{1}));
}

TEST(MessageTypeName, NamesAndUnknown) {
  EXPECT_EQ(MessageTypeName(1), "DISCOVER");
  EXPECT_EQ(MessageTypeName(5), "ACK");
  EXPECT_EQ(MessageTypeName(8), "INFORM");
  EXPECT_EQ(MessageTypeName(0), "unknown (0)");
  EXPECT_EQ(MessageTypeName(9), "unknown (9)");
  EXPECT_EQ(MessageTypeName(255), "unknown (255)");
}

}  // namespace
}  // namespace tallowgate::dhcpv4
