/*
 * Tests for the builders of VLAN-tagged DHCP reply frames, in IPv4 and IPv6, both the ones that
 * return a new frame and the Into forms that fill a caller's buffer. Each built frame is checked
 * three ways. Its layout is checked byte by byte, and its IP and UDP checksums are recomputed here
 * with a separate one's-complement sum and pseudo-header. Whole frames are also compared with hex
 * golden frames. Frames are then read back through ParseVlanTaggedUDP, so the builder and the
 * parser must agree. The last test fixes the order in which invalid inputs are reported.
 */
#include "packet/construct.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "packet/frame_builder.h"
#include "packet/parse.h"

namespace tallowgate::packet {
namespace {

using namespace tallowgate::packet::testing;

// The relay's MAC is written as the source address (bytes 6 to 11) and kChaddr as the destination
// (bytes 0 to 5), as the layout test checks.
const Bytes kRelayMAC{0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
const Bytes kChaddr{0x00, 0x16, 0x3e, 0x01, 0x02, 0x03};

// Every call passes a literal address, and the parse result is taken as present without a check.
IPAddr Ip(const char* text) { return *IPAddr::Parse(text); }

// Copies n bytes starting at offset from; from + n must not exceed b.size().
Bytes Slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// Internet checksum check written independently of the code under test: the
// one's-complement sum of all 16-bit words, the checksum field included,
// must be 0xFFFF.
bool SumsToAllOnes(const Bytes& b) {
  uint64_t sum = 0;
  // An even index is the high byte of a 16-bit word and an odd index the low byte, so an
  // odd-length tail counts as a word padded with a zero low byte.
  for (size_t i = 0; i < b.size(); ++i) sum += (i % 2 == 0) ? uint64_t{b[i]} * 256 : b[i];
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return sum == 0xFFFF;
}

// RFC 768 / RFC 8200 section 8.1 pseudo-header followed by the UDP datagram.
Bytes PseudoHeaderAndUdp(const Bytes& src, const Bytes& dst, const Bytes& udp) {
  // The IPv4 pseudo-header holds the UDP length in 16 bits, the IPv6 one in 32 bits, hence the two
  // leading zero bytes; the family is chosen by the source address size, so both addresses must be
  // of one family.
  Bytes length = src.size() == 4 ? U16(static_cast<uint16_t>(udp.size()))
                                 : Bytes{0, 0} + U16(static_cast<uint16_t>(udp.size()));
  // IPv4 puts a zero byte before protocol 17; IPv6 puts three zero bytes before next header 17.
  Bytes proto = src.size() == 4 ? Bytes{0, 17} : Bytes{0, 0, 0, 17};
  // IPv4 orders the fields protocol then length, and IPv6 orders them length then next header.
  return src + dst + (src.size() == 4 ? proto + length : length + proto) + udp;
}

TEST(ConstructReplyPacket, LayoutAndChecksums) {
  // Each case gives the family, the tag and addresses passed in, and the bytes expected on the
  // wire. An inner id of 0 yields one tag and any other yields two. A mapped IPv4 address is
  // written as 4 bytes in an IPv4 header. An IPv4 source in an IPv6 frame becomes its 16-byte
  // mapped form. The zone suffix never appears on the wire.
  struct Case {
    const char* name;
    bool ipv4;
    VlanTag tag;
    IPAddr src, dst;
    size_t payloadSize;
    Bytes tagBytes;  // bytes 12 up to the IP header
    Bytes srcOnWire, dstOnWire;
  } cases[] = {
      {"IPv4 double", true, {100, 200}, Ip("10.0.0.1"), Ip("255.255.255.255"), 300,
       {0x81, 0x00, 0x00, 0x64, 0x81, 0x00, 0x00, 0xC8, 0x08, 0x00}, {10, 0, 0, 1}, {255, 255, 255, 255}},
      {"IPv4 single, mapped addresses", true, {4095, 0}, Ip("::ffff:10.0.0.1"), Ip("::ffff:192.0.2.77"), 1,
       {0x81, 0x00, 0x0F, 0xFF, 0x08, 0x00}, {10, 0, 0, 1}, {192, 0, 2, 77}},
      {"IPv6 single", false, {100, 0}, Ip("2001:db8::1"), Ip("fe80::1"), 97,
       {0x81, 0x00, 0x00, 0x64, 0x86, 0xDD},
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, kClientIPv6},
      {"IPv6 double, IPv4 source", false, {1, 2}, Ip("192.0.2.1"), Ip("fe80::1%eth0"), 0,
       {0x81, 0x00, 0x00, 0x01, 0x81, 0x00, 0x00, 0x02, 0x86, 0xDD},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, kClientIPv6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload = Counting(c.payloadSize, 0xF0);  // wraps through 0xFF..0x00: odd bytes too
    auto built = c.ipv4 ? ConstructReplyPacketIPv4(kRelayMAC, kChaddr, c.tag, c.src, c.dst, payload)
                        : ConstructReplyPacketIPv6(kRelayMAC, kChaddr, c.tag, c.src, c.dst, payload);
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    const Bytes& f = *built;
    // The IP header follows the 12 MAC bytes and the tag bytes: 10 tag bytes (two tags plus the
    // EtherType) put it at 22, and 6 put it at 18.
    size_t ip = 12 + c.tagBytes.size();
    size_t ipLength = c.ipv4 ? 20 : 40;
    size_t udp = ip + ipLength;
    // For example, double-tagged IPv4 with 300 payload bytes gives 22 + 20 + 8 + 300 = 350.
    ASSERT_EQ(f.size(), udp + 8 + payload.size());
    EXPECT_EQ(Slice(f, 0, 6), kChaddr);
    EXPECT_EQ(Slice(f, 6, 6), kRelayMAC);
    EXPECT_EQ(Slice(f, 12, c.tagBytes.size()), c.tagBytes);
    if (c.ipv4) {
      // Version and IHL 0x45, TOS 0, total length 28 + payload, ID 0, no flags or fragment offset,
      // TTL 64, protocol 17; the checksum bytes are copied from the frame itself, so only
      // SumsToAllOnes judges them.
      EXPECT_EQ(Slice(f, ip, 12), (Bytes{0x45, 0} + U16(uint16_t(28 + payload.size())) +
                                   Bytes{0, 0, 0, 0, 64, 17} + Slice(f, ip + 10, 2)));
      EXPECT_EQ(Slice(f, ip + 12, 4), c.srcOnWire);
      EXPECT_EQ(Slice(f, ip + 16, 4), c.dstOnWire);
      EXPECT_TRUE(SumsToAllOnes(Slice(f, ip, 20))) << "IPv4 header checksum";
    } else {
      // Version 6 with zero traffic class and flow label, payload length 8 + payload, next header
      // 17 (UDP), hop limit 64.
      EXPECT_EQ(Slice(f, ip, 8), (Bytes{0x60, 0, 0, 0} + U16(uint16_t(8 + payload.size())) + Bytes{17, 64}));
      EXPECT_EQ(Slice(f, ip + 8, 16), c.srcOnWire);
      EXPECT_EQ(Slice(f, ip + 24, 16), c.dstOnWire);
    }
    // DHCPv4 replies go from port 67 to 68, and DHCPv6 replies from 547 to 546.
    uint16_t sport = c.ipv4 ? 67 : 547, dport = c.ipv4 ? 68 : 546;
    EXPECT_EQ(Slice(f, udp, 6), U16(sport) + U16(dport) + U16(uint16_t(8 + payload.size())));
    // In IPv4 an all-zero UDP checksum means none was computed, so a non-zero value shows it was
    // filled in.
    EXPECT_NE(Slice(f, udp + 6, 2), (Bytes{0, 0})) << "UDP checksum left out";
    Bytes datagram(f.begin() + udp, f.end());
    // The pseudo-header uses the expected on-wire addresses, so a checksum computed over the
    // unconverted mapped or zoned address fails here.
    EXPECT_TRUE(SumsToAllOnes(PseudoHeaderAndUdp(c.srcOnWire, c.dstOnWire, datagram))) << "UDP checksum";
    EXPECT_EQ(Slice(f, udp + 8, payload.size()), payload);

    // The frame is one the relay's own parser reads back whole.
    auto parsed = ParseVlanTaggedUDP(std::span(f));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ((*parsed)->Tag(), c.tag);
    EXPECT_EQ((*parsed)->DstPort(), dport);
    EXPECT_EQ(Bytes((*parsed)->Payload().begin(), (*parsed)->Payload().end()), payload);
  }
}

// The checksums over every length of the last few bytes (the sum takes
// the bytes in groups), short and as long as an Ethernet MTU allows, and
// over payloads of all ones, whose sums carry the most, in both families.
TEST(ConstructReplyPacket, ChecksumsOverEveryTailLength) {
  const Bytes src4{10, 0, 0, 1}, dst4{255, 255, 255, 255};
  // The IPv6 case at the next lines passes an IPv4 source, so its pseudo-header needs the mapped
  // form: ten zero bytes, 0xff 0xff, then 10.0.0.1.
  const Bytes src6 = Bytes(10, 0) + Bytes{0xff, 0xff, 10, 0, 0, 1};
  for (bool ipv4 : {true, false}) {
    // A fill of 0xFF makes every word 0xFFFF and the sum carry as much as possible; 0x00 and 0x5A
    // cover the empty and mixed cases.
    for (uint8_t fill : {uint8_t{0xFF}, uint8_t{0x00}, uint8_t{0x5A}}) {
      // Sizes 0 to 8 reach every tail length at both word parities; for IPv4, 1472 payload bytes
      // plus 8 and 20 header bytes fill exactly 1500.
      for (const size_t size : std::initializer_list<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 1469, 1470, 1471, 1472}) {
        SCOPED_TRACE(::testing::Message() << (ipv4 ? "IPv4" : "IPv6") << " fill " << int(fill) << " size " << size);
        const Bytes payload(size, fill);
        auto f = ipv4 ? ConstructReplyPacketIPv4(kRelayMAC, kChaddr, {1, 2}, Ip("10.0.0.1"), Ip("255.255.255.255"), payload)
                      : ConstructReplyPacketIPv6(kRelayMAC, kChaddr, {1, 2}, Ip("10.0.0.1"), Ip("fe80::1"), payload);
        ASSERT_TRUE(f.has_value());
        // Tag {1, 2} is double, so the IP header starts at 12 + 4 + 4 + 2 = 22.
        const size_t ip = 22, udp = ip + (ipv4 ? 20 : 40);
        if (ipv4) {
          EXPECT_TRUE(SumsToAllOnes(Slice(*f, ip, 20))) << "IPv4 header checksum";
        }
        const Bytes datagram(f->begin() + static_cast<std::ptrdiff_t>(udp), f->end());
        // The IPv6 destination fe80::1 has the same bytes as kClientIPv6.
        EXPECT_TRUE(SumsToAllOnes(ipv4 ? PseudoHeaderAndUdp(src4, dst4, datagram)
                                       : PseudoHeaderAndUdp(src6, kClientIPv6, datagram)))
            << "UDP checksum";
      }
    }
  }
}

// Bytes written out in hex; spaces only separate the layers.
Bytes Hex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The loop's own increment plus the one after push_back move two characters per byte, so each
    // run between spaces must have an even number of hex digits.
    if (text[i] == ' ') continue;
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    ++i;
  }
  return out;
}

// Whole frames, checksums computed apart from the code under test. The
// outer tag opens with the EtherType asked for (the default being 802.1Q,
// the frame an access network of 802.1Q tags gets); the inner tag stays
// 802.1Q, and a single-tagged customer's one tag is the outer tag.
TEST(ConstructReplyPacket, GoldenFramesForEitherOuterTag) {
  const Bytes payload = Hex("02010600deadbeef01");
  // The destination MAC comes first and then the source, as kChaddr then kRelayMAC.
  const std::string macs = "00163e010203 0242ac110002 ";
  // The IP and UDP layers are the same in every case, so only the tag bytes between the MACs and
  // the IP header differ.
  const std::string ipv4 = " 4500002500000000401166960a0000010a000032 0043004400114474 02010600deadbeef01";
  const std::string ipv6 =
      " 600000000011114020010db8000000000000000000000001fe800000000000000000000000000001 02230222001128ad "
      "02010600deadbeef01";
  struct Case {
    const char* name;
    bool ipv4;
    VlanTag tag;
    std::optional<uint16_t> outer;  // nullopt: the default
    std::string want;
  } cases[] = {
      {"IPv4, default", true, {100, 200}, std::nullopt, macs + "8100 0064 8100 00c8 0800" + ipv4},
      {"IPv4, 802.1Q", true, {100, 200}, 0x8100, macs + "8100 0064 8100 00c8 0800" + ipv4},
      {"IPv4, 802.1ad", true, {100, 200}, 0x88A8, macs + "88a8 0064 8100 00c8 0800" + ipv4},
      {"IPv4 single-tagged, 802.1ad", true, {101, 0}, 0x88A8, macs + "88a8 0065 0800" + ipv4},
      {"IPv6, default", false, {100, 200}, std::nullopt, macs + "8100 0064 8100 00c8 86dd" + ipv6},
      {"IPv6, 802.1ad", false, {100, 200}, 0x88A8, macs + "88a8 0064 8100 00c8 86dd" + ipv6},
      {"IPv6 single-tagged, 802.1ad", false, {101, 0}, 0x88A8, macs + "88a8 0065 86dd" + ipv6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> built;
    if (c.ipv4) {
      const IPAddr src = Ip("10.0.0.1"), dst = Ip("10.0.0.50");
      // With no outer type in the case, the overload without that argument is called, so the
      // default itself is tested.
      built = c.outer ? ConstructReplyPacketIPv4(kRelayMAC, kChaddr, c.tag, src, dst, payload, *c.outer)
                      : ConstructReplyPacketIPv4(kRelayMAC, kChaddr, c.tag, src, dst, payload);
    } else {
      const IPAddr src = Ip("2001:db8::1"), dst = Ip("fe80::1");
      built = c.outer ? ConstructReplyPacketIPv6(kRelayMAC, kChaddr, c.tag, src, dst, payload, *c.outer)
                      : ConstructReplyPacketIPv6(kRelayMAC, kChaddr, c.tag, src, dst, payload);
    }
    ASSERT_TRUE(built) << built.error().Message();
    EXPECT_EQ(*built, Hex(c.want));
  }
}

// 14 Ethernet bytes + 8 tag bytes + 20 IPv4 + 8 UDP + 300 payload = 350.
TEST(ConstructReplyPacket, SizesOfA300ByteDhcpv4Reply) {
  auto f = ConstructReplyPacketIPv4(kRelayMAC, kChaddr, {100, 200}, Ip("10.0.0.1"), Ip("10.0.0.50"),
                                    Bytes(300, 0));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->size(), 350u);
  // The total length sits 2 bytes into the IPv4 header at 22: 20 + 8 + 300 = 328.
  EXPECT_EQ(Slice(*f, 22 + 2, 2), U16(328));  // IPv4 total length
  // The UDP header starts at 42, and its length at byte 4 of it is 8 + 300 = 308.
  EXPECT_EQ(Slice(*f, 42 + 4, 2), U16(308));  // UDP length
}

// One buffer through frames of different lengths, tag forms and families,
// as the relay reuses its reply frames' buffers: each time it holds exactly
// the fresh frame, nothing of the one before; a failure leaves it alone.
TEST(ConstructReplyPacketInto, AReusedBufferHoldsOnlyTheNewFrame) {
  // The steps run in order on one buffer: a 900-byte payload, then a 300-byte one, shows whether
  // any tail is left behind. The failure steps use a default IPAddr as destination, which the
  // builders refuse.
  struct Step {
    const char* name;
    bool ipv4;
    VlanTag tag;
    IPAddr dstIP;
    Bytes payload;
  } steps[] = {
      {"long frame", true, {100, 200}, Ip("10.0.0.50"), Bytes(900, 0xAB)},
      {"short after long", true, {100, 200}, Ip("10.0.0.51"), Bytes(300, 0x01)},
      {"single tag", true, {7, 0}, Ip("255.255.255.255"), Bytes(301, 0x02)},
      {"failure", true, {100, 200}, IPAddr(), Bytes(10, 0x03)},
      {"after a failure", true, {4095, 1}, Ip("10.0.0.52"), Bytes(299, 0xFF)},
      {"IPv6, longer", false, {100, 200}, Ip("fe80::1"), Bytes(500, 0x04)},
      {"IPv6 failure", false, {100, 200}, IPAddr(), Bytes(10, 0x05)},
      {"IPv6, short", false, {7, 0}, Ip("fe80::2"), Bytes(40, 0x06)},
      {"IPv4 after IPv6", true, {100, 200}, Ip("10.0.0.53"), Bytes(300, 0x07)},
  };
  Bytes frame;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // A snapshot is taken so a failing step can be shown not to have touched the buffer.
    const Bytes before = frame;
    const IPAddr src = step.ipv4 ? Ip("10.0.0.1") : Ip("fe80::ff");
    // The allocating builder gives the expected frame, or the expected error, for the same inputs.
    auto fresh = step.ipv4 ? ConstructReplyPacketIPv4(kRelayMAC, kChaddr, step.tag, src, step.dstIP, step.payload, 0x88A8)
                           : ConstructReplyPacketIPv6(kRelayMAC, kChaddr, step.tag, src, step.dstIP, step.payload, 0x88A8);
    auto st = step.ipv4
                  ? ConstructReplyPacketIPv4Into(kRelayMAC, kChaddr, step.tag, src, step.dstIP, step.payload, frame, 0x88A8)
                  : ConstructReplyPacketIPv6Into(kRelayMAC, kChaddr, step.tag, src, step.dstIP, step.payload, frame, 0x88A8);
    // Both forms succeed or fail together, and a failure must give the same message with the
    // buffer left as it was.
    ASSERT_EQ(bool(st), bool(fresh));
    if (!fresh) {
      EXPECT_EQ(st.error().Message(), fresh.error().Message());
      EXPECT_EQ(frame, before);
      continue;
    }
    // Equality with the fresh frame also pins the size, so no bytes of a longer earlier frame can
    // remain.
    EXPECT_EQ(frame, *fresh);
  }
}

TEST(ConstructReplyPacket, FailuresInTheirOrder) {
  // A default IPAddr holds no address and is refused in both families.
  const IPAddr v4 = Ip("10.0.0.1"), v6 = Ip("2001:db8::1"), none;
  const Bytes longMAC(16, 0x11), mac8{1, 2, 3, 4, 5, 6, 7, 8};
  // Cases with several bad inputs fix the order of the checks: payload length first, then source
  // IP, destination IP, VLAN ids (the inner one before the outer), destination MAC and source MAC.
  // An IPv6 address given to the IPv4 builder is reported as 0 bytes long. MACs are printed as
  // colon-separated hex, and an empty MAC prints nothing.
  struct Case {
    bool ipv4;
    Bytes src, dst;
    VlanTag tag;
    IPAddr srcIP, dstIP;
    size_t payloadSize;
    const char* want;
  } cases[] = {
      {true, kRelayMAC, kChaddr, {1, 2}, none, v4, 0,
       "Invalid source IPv4 address (wrong length of 0 bytes instead of 4)"},
      {true, kRelayMAC, kChaddr, {1, 2}, v6, v4, 0,
       "Invalid source IPv4 address (wrong length of 0 bytes instead of 4)"},
      {true, kRelayMAC, kChaddr, {1, 2}, v4, v6, 0,
       "Invalid destination IPv4 address (wrong length of 0 bytes instead of 4)"},
      {false, kRelayMAC, kChaddr, {1, 2}, none, v6, 0,
       "Invalid source IPv6 address (wrong length of 0 bytes instead of 16)"},
      {false, kRelayMAC, kChaddr, {1, 2}, v6, none, 0,
       "Invalid destination IPv6 address (wrong length of 0 bytes instead of 16)"},
      {true, kRelayMAC, kChaddr, {5000, 0}, v4, v4, 0, "vlan identifier 5000 is too high"},
      {true, kRelayMAC, kChaddr, {100, 4096}, v4, v4, 0, "vlan identifier 4096 is too high"},
      {true, kRelayMAC, kChaddr, {5000, 4096}, v4, v4, 0, "vlan identifier 4096 is too high"},
      {true, kRelayMAC, longMAC, {1, 2}, v4, v4, 0,
       "invalid dst MAC: 11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11"},
      {false, kRelayMAC, {}, {1, 2}, v6, v6, 0, "invalid dst MAC: "},
      {true, mac8, kChaddr, {1, 2}, v4, v4, 0, "invalid src MAC: 01:02:03:04:05:06:07:08"},
      {true, mac8, longMAC, {1, 2}, v4, v4, 0,
       "invalid dst MAC: 11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11"},
      {true, mac8, longMAC, {5000, 0}, v4, v4, 0, "vlan identifier 5000 is too high"},
      {true, mac8, longMAC, {5000, 0}, v4, none, 0,
       "Invalid destination IPv4 address (wrong length of 0 bytes instead of 4)"},
      // Lengths are 16-bit fields: a longer datagram would be written wrapped.
      {true, kRelayMAC, kChaddr, {1, 2}, none, none, 65508,
       "payload of 65508 bytes is too long for a UDP datagram"},
      {false, kRelayMAC, kChaddr, {1, 2}, v6, v6, 65528,
       "payload of 65528 bytes is too long for a UDP datagram"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Bytes payload(c.payloadSize, 0);
    auto got = c.ipv4 ? ConstructReplyPacketIPv4(c.src, c.dst, c.tag, c.srcIP, c.dstIP, payload)
                      : ConstructReplyPacketIPv6(c.src, c.dst, c.tag, c.srcIP, c.dstIP, payload);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The largest lengths that fit are built.
  EXPECT_TRUE(ConstructReplyPacketIPv4(kRelayMAC, kChaddr, {1, 2}, v4, v4, Bytes(65507, 0)));
  EXPECT_TRUE(ConstructReplyPacketIPv6(kRelayMAC, kChaddr, {1, 2}, v6, v6, Bytes(65527, 0)));
}

}  // namespace
}  // namespace tallowgate::packet
