/*
 * Tests for the parser of VLAN-tagged UDP frames, using frames assembled layer by layer from the
 * frame_builder fixtures. One table gives each frame with either the error kind it must produce or
 * the tag, port, payload and source it must yield. That table is run through both parse entry
 * points and through a recycled packet filled again by ParseVlanTaggedUDPInto. Further tests check
 * that a parsed packet keeps its own copy of the frame, and that every prefix of a valid frame is
 * handled within its bounds.
 */
#include "packet/parse.h"

#include <gtest/gtest.h>

#include "packet/frame_builder.h"

namespace tallowgate::packet {
namespace {

using namespace tallowgate::packet::testing;

const Bytes kDhcp = Counting(12);  // stands in for a DHCP message

// What an accepted frame must yield; ipv6 picks which client address the parser must report as the
// source.
struct Accepted {
  VlanTag tag;
  uint16_t dstPort;
  Bytes payload;
  bool ipv6 = false;
};

struct Case {
  const char* name;
  Bytes frame;
  const ErrorKind* error;  // nullptr: accepted
  Accepted want{};
};

// v4 and v6 are ready-made bodies with kDhcp to the server port; qinq is an 88A8 outer tag for
// VLAN 300, then an 8100 inner tag for 20, then IPv4.
std::vector<Case> Cases() {
  const Bytes v4 = IPv4(Udp(67, kDhcp));
  const Bytes v6 = IPv6(Udp(547, kDhcp));
  const Bytes qinq = Ethernet(0x88A8) + Tag(300, 0x8100) + Tag(20, 0x0800);
  return {
      {"13 bytes", Bytes(13, 0), &ErrFrameTooShort},
      {"untagged IPv4, 60 bytes", Padded(Ethernet(0x0800) + IPv4(Udp(67, {}))), &ErrNotVlanTagged},
      {"first type 0x9100", Ethernet(0x9100) + Tag(300, 0x0800) + v4, &ErrNotVlanTagged},
      {"first tag cut short", Ethernet(0x8100) + U16(300), &ErrNotVlanTagged},
      {"inner tag typed 0x9100", Ethernet(0x8100) + Tag(300, 0x9100) + Tag(20, 0x0800) + v4,
       &ErrMalformed},
      {"second tag cut short", Ethernet(0x8100) + Tag(300, 0x8100) + U16(20), &ErrMalformed},
      {"ARP in a tag", Ethernet(0x8100) + Tag(300, 0x0806) + Bytes(28, 0), &ErrMalformed},
      {"QinQ 88A8 then 8100", qinq + v4, nullptr, {{300, 20}, 67, kDhcp}},
      {"8100 then 8100", Ethernet(0x8100) + Tag(300, 0x8100) + Tag(20, 0x0800) + v4, nullptr,
       {{300, 20}, 67, kDhcp}},
      {"single tag", Ethernet(0x8100) + Tag(300, 0x0800) + v4, nullptr, {{300, 0}, 67, kDhcp}},
      {"inner VLAN id 0 reads as single", Ethernet(0x8100) + Tag(300, 0x8100) + Tag(0, 0x0800) + v4,
       nullptr, {{300, 0}, 67, kDhcp}},
      {"priority and DEI bits dropped", Ethernet(0x8100) + Tag(0xE12C, 0x8100) + Tag(0xF014, 0x0800) + v4,
       nullptr, {{300, 20}, 67, kDhcp}},
      {"three tags", Ethernet(0x88A8) + Tag(10, 0x8100) + Tag(20, 0x8100) + Tag(30, 0x0800) + v4,
       nullptr, {{10, 20}, 67, kDhcp}},
      {"TCP", Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(Bytes(20, 0), 6), &ErrNotUDP},
      {"IPv4 shorter than 20", Ethernet(0x8100) + Tag(300, 0x0800) + Bytes(19, 0x45), &ErrNotUDP},
      {"IHL 4", Ethernet(0x8100) + Tag(300, 0x0800) + Bytes{0x44} + Bytes(19, 0) + Udp(67, kDhcp),
       &ErrNotUDP},
      // Router alert (RFC 2113): the UDP header starts 24 bytes in.
      {"IHL 6 with an option", Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(Udp(67, kDhcp), 17, {0x94, 4, 0, 0}),
       nullptr, {{300, 0}, 67, kDhcp}},
      {"IHL 6 with NOPs and end of list",
       Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(Udp(67, kDhcp), 17, {1, 1, 0, 0xEE}), nullptr,
       {{300, 0}, 67, kDhcp}},
      {"option length 2", Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(Udp(67, kDhcp), 17, {0x94, 2, 0, 0}),
       &ErrNotUDP},
      {"option past the header",
       Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(Udp(67, kDhcp), 17, {0x94, 5, 0, 0}), &ErrNotUDP},
      {"first fragment", Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(Udp(67, kDhcp), 17, {}, 0x2000),
       &ErrNotUDP},
      {"later fragment", Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(kDhcp, 17, {}, 0x0064), &ErrNotUDP},
      {"last fragment", Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(kDhcp, 17, {}, 0x0001), &ErrNotUDP},
      {"DF set is no fragment", Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(Udp(67, kDhcp), 17, {}, 0x4000),
       nullptr, {{300, 0}, 67, kDhcp}},
      {"UDP header cut short", Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(Bytes(7, 0)), &ErrNotUDP},
      {"IPv6", Ethernet(0x8100) + Tag(7, 0x86DD) + v6, nullptr, {{7, 0}, 547, kDhcp, true}},
      {"IPv6 QinQ", Ethernet(0x88A8) + Tag(300, 0x8100) + Tag(20, 0x86DD) + v6,
       nullptr, {{300, 20}, 547, kDhcp, true}},
      {"IPv6 hop-by-hop", Ethernet(0x8100) + Tag(7, 0x86DD) + IPv6(Bytes{17, 0, 5, 2, 0, 0, 1, 0} + Udp(547, kDhcp), 0),
       &ErrNotUDP},
      {"IPv6 payload length 0", Ethernet(0x8100) + Tag(7, 0x86DD) + IPv6(Udp(547, kDhcp), 17, 0),
       &ErrNotUDP},
      {"IPv6 shorter than 40", Ethernet(0x8100) + Tag(7, 0x86DD) + Bytes(39, 0x60), &ErrNotUDP},
      // The IP length, not the frame, bounds the datagram: padding is cut.
      {"padded to 60 bytes", Padded(Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(Udp(67, {0xAA, 0xBB}))), nullptr,
       {{300, 0}, 67, {0xAA, 0xBB}}},
      {"padded, UDP length 0", Padded(Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(Udp(67, {0xAA, 0xBB}, 0))),
       nullptr, {{300, 0}, 67, {0xAA, 0xBB}}},
      {"IPv6 trailing bytes, UDP length 0", Ethernet(0x8100) + Tag(7, 0x86DD) + IPv6(Udp(547, kDhcp, 0)) + Bytes(9, 0xEE),
       nullptr, {{7, 0}, 547, kDhcp, true}},
      {"IPv4 total length past the frame",
       [&] { Bytes f = Ethernet(0x8100) + Tag(300, 0x0800) + v4; f[18 + 3] += 50; return f; }(),
       nullptr, {{300, 0}, 67, kDhcp}},
      {"IPv4 total length 0", [&] {
         // Behind one tag the IPv4 header starts at byte 18, so bytes 20 and 21 are its total
         // length; with them at zero the parser still bounds the datagram and yields kDhcp.
         Bytes f = Ethernet(0x8100) + Tag(300, 0x0800) + v4; f[18 + 2] = f[18 + 3] = 0; return f; }(),
       nullptr, {{300, 0}, 67, kDhcp}},
      {"UDP length 0", Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(Udp(67, kDhcp, 0)), nullptr,
       {{300, 0}, 67, kDhcp}},
      {"UDP length 5", Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(Udp(67, kDhcp, 5)), nullptr,
       {{300, 0}, 67, {}}},
      {"UDP length 8", Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(Udp(67, kDhcp, 8)), nullptr,
       {{300, 0}, 67, {}}},
      {"UDP length shorter than the IP payload", Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(Udp(67, kDhcp, 8 + 5)),
       nullptr, {{300, 0}, 67, Counting(5)}},
      {"UDP length past the IP payload", Ethernet(0x8100) + Tag(300, 0x0800) + IPv4(Udp(67, kDhcp, 400)),
       nullptr, {{300, 0}, 67, kDhcp}},
  };
}

// The outer type must be 8100 or 88A8. A second tag must be 8100 and followed by IPv4 or IPv6. A
// third tag is skipped. Only the low 12 bits of each tag are kept: 0xE12C gives 300 and 0xF014
// gives 20. A fragment is refused unless DF is its only flag. A UDP length below 8 gives an empty
// payload, and a UDP length of 0 or one past the IP payload gives the whole IP payload.
TEST(ParseVlanTaggedUDP, FrameTable) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Both entry points (copying a view, taking over a buffer) agree.
    for (bool takeOver : {false, true}) {
      // A fresh copy for each pass, since the taking-over entry point moves the buffer away.
      Bytes buffer = c.frame;
      auto got = takeOver ? ParseVlanTaggedUDP(std::move(buffer)) : ParseVlanTaggedUDP(std::span(buffer));
      if (c.error) {
        ASSERT_FALSE(got.has_value());
        // The error must match both in kind and in its exact text.
        EXPECT_TRUE(got.error().Is(*c.error)) << got.error().Message();
        EXPECT_EQ(got.error().Message(), c.error->Text);
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      const VlanTaggedPacket& p = **got;
      EXPECT_EQ(p.Tag(), c.want.tag);
      EXPECT_EQ(p.DstPort(), c.want.dstPort);
      EXPECT_EQ(Bytes(p.Payload().begin(), p.Payload().end()), c.want.payload);
      // Every fixture frame is sent from kClientMAC and from the client address of its family.
      EXPECT_EQ(Bytes(p.SrcMAC().begin(), p.SrcMAC().end()), kClientMAC);
      EXPECT_EQ(p.SrcAddr(), IPAddr::FromBytes(c.want.ipv6 ? kClientIPv6 : kClientIPv4));
      EXPECT_EQ(p.OuterEtherType(), c.frame[12] << 8 | c.frame[13]);  // 0x8100 or 0x88A8, as sent
    }
  }
}

TEST(ParseVlanTaggedUDP, PacketOwnsItsCopyOfTheFrame) {
  // The parse takes only a view, then the frame is overwritten, emptied and its memory released,
  // so the packet can only answer from a copy of its own.
  Bytes frame = Ethernet(0x88A8) + Tag(300, 0x8100) + Tag(20, 0x0800) + IPv4(Udp(67, kDhcp));
  auto got = ParseVlanTaggedUDP(std::span(frame));
  ASSERT_TRUE(got.has_value());
  std::fill(frame.begin(), frame.end(), 0xEE);
  frame.clear();
  frame.shrink_to_fit();
  const VlanTaggedPacket& p = **got;
  EXPECT_EQ(Bytes(p.Payload().begin(), p.Payload().end()), kDhcp);
  EXPECT_EQ(Bytes(p.SrcMAC().begin(), p.SrcMAC().end()), kClientMAC);
  EXPECT_EQ(p.SrcAddr().String(), "192.0.2.10");
  EXPECT_EQ(p.OuterEtherType(), 0x88A8);
  EXPECT_EQ(p.Tag(), (VlanTag{300, 20}));
}

// One packet parsed into again and again, as the capture recycles them,
// through every frame of the table, each after a long frame and after the
// frame before it: an accepted frame leaves it equal to a fresh parse, with
// nothing of the previous frame; a refused one leaves it as it was.
TEST(ParseVlanTaggedUDPInto, ARecycledPacketHoldsOnlyTheNewFrame) {
  // A 1400-byte IPv6 payload is longer than any frame in the table, so bytes left over from it
  // would show in a shorter result.
  const Bytes longFrame = Ethernet(0x8100) + Tag(9, 0x86DD) + IPv6(Udp(547, Counting(1400, 3)));
  auto packet = ParseVlanTaggedUDP(std::span(longFrame));
  ASSERT_TRUE(packet.has_value());
  VlanTaggedPacket& p = **packet;
  auto view = [](std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); };
  for (const Case& c : Cases())
    for (bool afterLong : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (afterLong ? ", after a long frame" : ", again"));
      if (afterLong) {
        // Reloads the long frame before each table entry when afterLong is set; otherwise the
        // entry is parsed over its own earlier result.
        ASSERT_TRUE(ParseVlanTaggedUDPInto(longFrame, p).has_value());
      }
      // The payload and tag are taken before the parse, to compare after a refused frame.
      const Bytes before = view(p.Payload());
      const VlanTag beforeTag = p.Tag();
      auto got = ParseVlanTaggedUDPInto(c.frame, p);
      if (c.error) {
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().Is(*c.error)) << got.error().Message();
        EXPECT_EQ(view(p.Payload()), before);
        EXPECT_EQ(p.Tag(), beforeTag);
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // A fresh parse of the same frame is the reference, and each accessor of the recycled packet
      // must match it.
      auto fresh = ParseVlanTaggedUDP(std::span(c.frame));
      ASSERT_TRUE(fresh.has_value());
      const VlanTaggedPacket& f = **fresh;
      EXPECT_EQ(view(p.Payload()), view(f.Payload()));
      EXPECT_EQ(view(p.SrcMAC()), view(f.SrcMAC()));
      EXPECT_EQ(p.SrcAddr(), f.SrcAddr());
      EXPECT_EQ(p.Tag(), f.Tag());
      EXPECT_EQ(p.DstPort(), f.DstPort());
      EXPECT_EQ(p.OuterEtherType(), f.OuterEtherType());
    }
}

// Every prefix of a valid frame is rejected with one of the four errors or
// accepted, never read past its end (run under the sanitizer build).
TEST(ParseVlanTaggedUDP, TruncatedFramesStayInBounds) {
  const Bytes frames[] = {
      Ethernet(0x88A8) + Tag(300, 0x8100) + Tag(20, 0x0800) + IPv4(Udp(67, kDhcp), 17, {0x94, 4, 0, 0}),
      Ethernet(0x8100) + Tag(7, 0x86DD) + IPv6(Udp(547, kDhcp)),
  };
  for (const Bytes& full : frames)
    for (size_t n = 0; n <= full.size(); ++n) {
      // A span over the first n bytes without copying, so a read past n reaches bytes the parser
      // must not use.
      auto got = ParseVlanTaggedUDP(std::span(full.data(), n));
      if (got) {
        // Prefixes that stop inside the payload can still be accepted, because the parser bounds
        // the datagram by the frame; the payload is then cut short but never longer.
        EXPECT_LE((*got)->Payload().size(), kDhcp.size());
        continue;
      }
      const Error& e = got.error();
      EXPECT_TRUE(e.Is(ErrFrameTooShort) || e.Is(ErrNotVlanTagged) || e.Is(ErrNotUDP) ||
                  e.Is(ErrMalformed))
          << n << ": " << e.Message();
    }
}

}  // namespace
}  // namespace tallowgate::packet
