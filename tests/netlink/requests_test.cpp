// The request bytes, against messages laid out by hand from the kernel's
// own structures.
#include "netlink/requests.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace tallowgate::netlink {
namespace {

// A netlink message assembled field by field, the way the kernel reads it.
class Golden {
 public:
  // The header starts with nlmsg_len zero and nlmsg_pid zero; Done writes the length last, so it
  // counts every byte appended through the chained calls.
  Golden(uint16_t type, uint16_t flags, uint32_t seq) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = seq;
    Raw(h);
  }
  template <typename T>
  Golden& Raw(const T& v) {
    // Copies the object's bytes in host order with no padding after them, so the fixed headers
    // used here (ifinfomsg of 16 bytes, rtmsg of 12) keep the attributes that follow on a 4-byte
    // boundary.
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    bytes_.insert(bytes_.end(), p, p + sizeof v);
    return *this;
  }
  // Writes a 4-byte rtattr, then the payload, then zero padding to 4 bytes. For example,
  // "custs.100.200" plus its NUL is 14 bytes of payload: rta_len is 18 and 20 bytes are appended.
  Golden& Attr(uint16_t type, const void* data, size_t len) {
    // rta_len counts the header and payload but not the trailing padding, the way the kernel lays
    // attributes out.
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(len)), type};
    Raw(a);
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + len);
    bytes_.resize(RTA_ALIGN(bytes_.size()), 0);
    return *this;
  }
  // Values go in host byte order; a field the kernel reads big-endian must be converted by the
  // caller, as GoldenVlan does with htons.
  Golden& U32(uint16_t type, uint32_t v) { return Attr(type, &v, 4); }
  Golden& U16(uint16_t type, uint16_t v) { return Attr(type, &v, 2); }
  // The length includes the terminating NUL, so a name always takes one byte more than its
  // characters.
  Golden& Str(uint16_t type, const std::string& s) { return Attr(type, s.c_str(), s.size() + 1); }
  // The payload is 4 bytes for AF_INET and 16 otherwise, matching what inet_pton wrote for that
  // family.
  Golden& Addr(uint16_t type, int family, const char* text) {
    uint8_t buf[16];
    EXPECT_EQ(inet_pton(family, text, buf), 1) << text;
    return Attr(type, buf, family == AF_INET ? 4 : 16);
  }
  // A nest is marked NLA_F_NESTED, as the kernel's strict parser wants.
  Golden& Open(uint16_t type) {
    // Keeps the offset of the nest's own header so Close can patch its length; nests must be
    // closed in the reverse order they were opened.
    nests_.push_back(bytes_.size());
    return Attr(type | NLA_F_NESTED, nullptr, 0);
  }
  // Rewrites rta_len, the first field of the header opened last, to cover that header and
  // everything appended since, including the padding of the nested attributes.
  Golden& Close() {
    size_t at = nests_.back();
    nests_.pop_back();
    auto len = static_cast<unsigned short>(bytes_.size() - at);
    std::memcpy(&bytes_[at], &len, sizeof len);
    return *this;
  }
  // nlmsg_len is the first field of nlmsghdr, so the total size goes into the first 4 bytes; the
  // Golden itself keeps its bytes.
  Message Done() {
    auto len = static_cast<uint32_t>(bytes_.size());
    std::memcpy(bytes_.data(), &len, sizeof len);
    return bytes_;
  }

 private:
  // The whole message, nlmsghdr first.
  Message bytes_;
  // Offsets of the nests still open, innermost last.
  std::vector<size_t> nests_;
};

// The family is AF_UNSPEC and everything else is zero unless given; the lookup by name and the
// dump expect index 0.
ifinfomsg Ifi(int index = 0, unsigned flags = 0, unsigned change = 0) {
  ifinfomsg m{};
  m.ifi_family = AF_UNSPEC;
  m.ifi_index = index;
  m.ifi_flags = flags;
  m.ifi_change = change;
  return m;
}

// A lookup by name carries IFLA_EXT_MASK before IFLA_IFNAME and asks for an acknowledgement.
TEST(LinkRequests, LookupsByNameAndIndex) {
  EXPECT_EQ(GetLinkByNameRequest(7, "custs.100.200"),
            Golden(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, 7)
                .Raw(Ifi())
                .U32(IFLA_EXT_MASK, RTEXT_FILTER_VF)
                .Str(IFLA_IFNAME, "custs.100.200")
                .Done());
  // Sequence 0xfffffffe must pass through unchanged. A lookup by index puts the index in the
  // header and sends no name.
  EXPECT_EQ(GetLinkByIndexRequest(0xfffffffe, 42),
            Golden(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, 0xfffffffe)
                .Raw(Ifi(42))
                .U32(IFLA_EXT_MASK, RTEXT_FILTER_VF)
                .Done());
  // A dump sets NLM_F_DUMP instead of NLM_F_ACK and carries no attributes.
  EXPECT_EQ(DumpLinksRequest(9), Golden(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 9).Raw(Ifi()).Done());
}

// protocol 0: no IFLA_VLAN_PROTOCOL, the request of an 802.1Q link.
Message GoldenVlan(uint32_t seq, uint32_t parent, const std::string& name, uint16_t id, int mtu,
                   uint16_t protocol = 0) {
  // NLM_F_CREATE with NLM_F_EXCL makes the kernel refuse the request if a link of that name
  // already exists. The attribute order is IFLA_LINK, IFLA_IFNAME, an optional IFLA_MTU,
  // IFLA_TXQLEN, then the link info nest.
  Golden g(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, seq);
  g.Raw(Ifi()).U32(IFLA_LINK, parent).Str(IFLA_IFNAME, name);
  // A zero or negative MTU leaves the attribute out.
  if (mtu > 0) g.U32(IFLA_MTU, static_cast<uint32_t>(mtu));
  // The VLAN flags are always sent, with both flags and mask zero.
  ifla_vlan_flags none{};
  // The kind is written with length 4 and no NUL, unlike names written through Str.
  g.U32(IFLA_TXQLEN, 0)
      .Open(IFLA_LINKINFO)
      .Attr(IFLA_INFO_KIND, "vlan", 4)
      .Open(IFLA_INFO_DATA)
      .U16(IFLA_VLAN_ID, id)
      .Attr(IFLA_VLAN_FLAGS, &none, sizeof none);
  if (protocol != 0) g.U16(IFLA_VLAN_PROTOCOL, htons(protocol));  // the kernel reads it as __be16
  // The first Close ends IFLA_INFO_DATA and the second ends IFLA_LINKINFO.
  g.Close().Close();
  return g.Done();
}

// Of the MTUs 1500, 0 and -1, only 1500 yields an IFLA_MTU attribute.
TEST(LinkRequests, VlanCreateCarriesMTUOnlyWhenPositive) {
  struct Case {
    int mtu;
  } cases[] = {{1500}, {0}, {-1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    EXPECT_EQ(NewVlanRequest(3, 12, "custs.4095", 4095, c.mtu), GoldenVlan(3, 12, "custs.4095", 4095, c.mtu));
  }
  // 802.1Q is the kernel's default and is not named; 802.1ad is.
  EXPECT_EQ(NewVlanRequest(3, 12, "custs.100", 100, 1500, 0x8100), GoldenVlan(3, 12, "custs.100", 100, 1500));
  // 0x88A8 goes out as IFLA_VLAN_PROTOCOL in network order.
  EXPECT_EQ(NewVlanRequest(3, 12, "custs.100", 100, 1500, 0x88A8),
            GoldenVlan(3, 12, "custs.100", 100, 1500, 0x88A8));
  // The name's NUL and the attribute padding are both there.
  EXPECT_EQ(NewVlanRequest(1, 5, "custs.100.200", 200, 0).size() % 4, 0u);
}

// ifi_change limits the kernel to the bits it names, so with both fields at IFF_UP no other link
// flag is touched.
TEST(LinkRequests, BringUpSetsOnlyIffUp) {
  EXPECT_EQ(LinkUpRequest(9, 17),
            Golden(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, 9).Raw(Ifi(17, IFF_UP, IFF_UP)).Done());
}

// Dereferences the parse result unchecked, so it is given only literal addresses that parse.
IPAddr Ip(const char* text) { return *IPAddr::Parse(text); }

// Every header that ReplaceRouteRequest is expected to build uses the main table, the boot
// protocol, universe scope and unicast; only the family, the prefix length and the flags vary
// between cases.
rtmsg Rtm(uint8_t family, uint8_t dst_len, unsigned flags) {
  rtmsg m{};
  m.rtm_family = family;
  m.rtm_dst_len = dst_len;
  m.rtm_table = RT_TABLE_MAIN;
  m.rtm_protocol = RTPROT_BOOT;
  m.rtm_scope = RT_SCOPE_UNIVERSE;
  m.rtm_type = RTN_UNICAST;
  m.rtm_flags = flags;
  return m;
}

// CREATE together with REPLACE installs the route or overwrites one the kernel already holds under
// the same key.
constexpr uint16_t kReplace = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;

// RouteSpec is given positionally as destination, prefix length, gateway, preferred source, output
// index. The cases pin these rules: prefix length 0 becomes 32 or 128, an IPv4-mapped destination
// is encoded as AF_INET with 4 bytes, a gateway adds RTNH_F_ONLINK, and the attributes go in the
// order DST, PREFSRC, GATEWAY, OIF.
TEST(RouteRequests, Bytes) {
  struct Case {
    const char* what;
    RouteSpec route;
    Message want;
  } cases[] = {
      {"IPv4 host route with preferred source, no gateway: not on-link",
       {Ip("192.0.2.10"), 32, {}, Ip("192.0.2.1"), 7},
       Golden(RTM_NEWROUTE, kReplace, 5)
           .Raw(Rtm(AF_INET, 32, 0))
           .Addr(RTA_DST, AF_INET, "192.0.2.10")
           .Addr(RTA_PREFSRC, AF_INET, "192.0.2.1")
           .U32(RTA_OIF, 7)
           .Done()},
      {"prefix length 0 is a host route",
       {Ip("192.0.2.10"), 0, {}, {}, 7},
       Golden(RTM_NEWROUTE, kReplace, 5).Raw(Rtm(AF_INET, 32, 0)).Addr(RTA_DST, AF_INET, "192.0.2.10").U32(RTA_OIF, 7).Done()},
      {"IPv4-mapped destination goes as IPv4 with 4 bytes",
       {Ip("::ffff:192.0.2.10"), 0, {}, Ip("::ffff:192.0.2.1"), 7},
       Golden(RTM_NEWROUTE, kReplace, 5)
           .Raw(Rtm(AF_INET, 32, 0))
           .Addr(RTA_DST, AF_INET, "192.0.2.10")
           .Addr(RTA_PREFSRC, AF_INET, "192.0.2.1")
           .U32(RTA_OIF, 7)
           .Done()},
      {"IPv6 address with prefix length 0",
       {Ip("2001:db8::5"), 0, {}, Ip("2001:db8::1"), 300},
       Golden(RTM_NEWROUTE, kReplace, 5)
           .Raw(Rtm(AF_INET6, 128, 0))
           .Addr(RTA_DST, AF_INET6, "2001:db8::5")
           .Addr(RTA_PREFSRC, AF_INET6, "2001:db8::1")
           .U32(RTA_OIF, 300)
           .Done()},
      {"delegated prefix via a link-local gateway, no preferred source: on-link, unmasked",
       {Ip("2001:db8:1234::"), 40, Ip("fe80::1"), {}, 9},
       Golden(RTM_NEWROUTE, kReplace, 5)
           .Raw(Rtm(AF_INET6, 40, RTNH_F_ONLINK))
           .Addr(RTA_DST, AF_INET6, "2001:db8:1234::")
           .Addr(RTA_GATEWAY, AF_INET6, "fe80::1")
           .U32(RTA_OIF, 9)
           .Done()},
      {"IPv4 gateway, preferred source before gateway",
       {Ip("198.51.100.0"), 24, Ip("192.0.2.254"), Ip("192.0.2.1"), 2},
       Golden(RTM_NEWROUTE, kReplace, 5)
           .Raw(Rtm(AF_INET, 24, RTNH_F_ONLINK))
           .Addr(RTA_DST, AF_INET, "198.51.100.0")
           .Addr(RTA_PREFSRC, AF_INET, "192.0.2.1")
           .Addr(RTA_GATEWAY, AF_INET, "192.0.2.254")
           .U32(RTA_OIF, 2)
           .Done()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case uses sequence 5, matching its expected header.
    auto got = ReplaceRouteRequest(5, c.route);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The relay's own protocol and an IPv6 route's end; the removal that the
// kernel matches on protocol and link.
TEST(RouteRequests, OwnProtocolExpiryAndRemoval) {
  // The expected header is Rtm's IPv6 /128 with the protocol replaced by the relay's own number,
  // 200.
  rtmsg own = Rtm(AF_INET6, 128, 0);
  own.rtm_protocol = 200;
  // RTA_EXPIRES is expected after RTA_OIF and holds the 7260 as given.
  RouteSpec route{.Destination = Ip("2001:db8::5"), .OutputIndex = 300, .Protocol = 200, .Expires = 7260};
  auto got = ReplaceRouteRequest(5, route);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Golden(RTM_NEWROUTE, kReplace, 5)
                      .Raw(own)
                      .Addr(RTA_DST, AF_INET6, "2001:db8::5")
                      .U32(RTA_OIF, 300)
                      .U32(RTA_EXPIRES, 7260)
                      .Done());

  // A removal differs from a replacement: scope RT_SCOPE_NOWHERE, no flags, and no CREATE or
  // REPLACE in the message flags.
  rtmsg removal{};
  removal.rtm_family = AF_INET;
  removal.rtm_dst_len = 32;
  removal.rtm_table = RT_TABLE_MAIN;
  removal.rtm_protocol = 200;
  removal.rtm_scope = RT_SCOPE_NOWHERE;
  removal.rtm_type = RTN_UNICAST;
  // Given positionally as destination, prefix length, protocol, output index. The mapped
  // destination becomes an IPv4 /32, as in replacements.
  auto deleted = DeleteRouteRequest(6, {Ip("::ffff:192.0.2.10"), 0, 200, 7});
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(*deleted, Golden(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, 6)
                          .Raw(removal)
                          .Addr(RTA_DST, AF_INET, "192.0.2.10")
                          .U32(RTA_OIF, 7)
                          .Done());

  // An expiry on an IPv4 route is refused rather than dropped.
  auto v4WithEnd = ReplaceRouteRequest(1, {.Destination = Ip("192.0.2.10"), .OutputIndex = 1, .Expires = 60});
  ASSERT_FALSE(v4WithEnd);
  EXPECT_EQ(v4WithEnd.error().Message(), "an IPv4 route has no expiry in the kernel");
}

// Each spec must fail with the exact message, so no request is built for it.
TEST(RouteRequests, RefusedBeforeAnyBytes) {
  struct Case {
    RouteSpec route;
    const char* error;
  } cases[] = {
      // A delegated prefix that happens to be IPv4-mapped must not become
      // 0.0.0.0/0 or any other IPv4 route.
      {{Ip("::ffff:192.0.2.0"), 40, {}, {}, 1}, "prefix length 40 is out of range for an IPv4 destination"},
      {{Ip("192.0.2.0"), 33, {}, {}, 1}, "prefix length 33 is out of range for an IPv4 destination"},
      {{Ip("2001:db8::"), 129, {}, {}, 1}, "prefix length 129 is out of range for an IPv6 destination"},
      {{Ip("2001:db8::"), -1, {}, {}, 1}, "prefix length -1 is out of range for an IPv6 destination"},
      {{Ip("192.0.2.10"), 32, Ip("fe80::1"), {}, 1}, "gateway fe80::1 is not an IPv4 address"},
      {{Ip("2001:db8::"), 48, Ip("::ffff:192.0.2.1"), {}, 1}, "gateway ::ffff:192.0.2.1 is not an IPv6 address"},
      {{Ip("2001:db8::5"), 0, {}, Ip("192.0.2.1"), 1}, "preferred source 192.0.2.1 is not an IPv6 address"},
      {{IPAddr(), 32, {}, {}, 1}, "no destination address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = ReplaceRouteRequest(1, c.route);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// The index comes from the ifinfomsg header, the name from IFLA_IFNAME and the parent from
// IFLA_LINK. IFLA_MTU is present to show that other attributes are passed over.
TEST(LinkAnswer, ParsesIndexNameAndParent) {
  auto answer = [](bool other_netns) {
    Golden g(RTM_NEWLINK, 0, 1);
    g.Raw(Ifi(8)).Str(IFLA_IFNAME, "custs.100").U32(IFLA_MTU, 1500).U32(IFLA_LINK, 3);
    // IFLA_LINK_NETNSID marks IFLA_LINK as an index in another namespace.
    if (other_netns) g.U32(IFLA_LINK_NETNSID, 0);
    return g.Done();
  };
  auto here = ParseLinkMessage(answer(false));
  ASSERT_TRUE(here);
  EXPECT_EQ(here->Index, 8);
  EXPECT_EQ(here->Name, "custs.100");
  EXPECT_EQ(here->ParentIndex, 3);
  // The peer of a veth in another namespace is no parent here.
  auto elsewhere = ParseLinkMessage(answer(true));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->ParentIndex, 0);

  // A message that is not RTM_NEWLINK is refused.
  EXPECT_FALSE(ParseLinkMessage(Golden(RTM_NEWROUTE, 0, 1).Raw(Rtm(AF_INET, 32, 0)).Done()));
  // IFLA_IFNAME is required.
  EXPECT_FALSE(ParseLinkMessage(Golden(RTM_NEWLINK, 0, 1).Raw(Ifi(8)).Done()));  // nameless
}

// IFLA_VLAN_PROTOCOL counts only inside the data of kind "vlan": other
// kinds number their data attributes differently.
TEST(LinkAnswer, VlanProtocolOfVlanLinksOnly) {
  struct Case {
    const char* kind;  // nullptr: no IFLA_LINKINFO
    uint16_t protocol;  // IFLA_VLAN_PROTOCOL's value, 0: left out
    uint16_t want;
  } cases[] = {
      {"vlan", 0x88A8, 0x88A8},
      {"vlan", 0x8100, 0x8100},
      {"vlan", 0, 0},
      {"macvlan", 0x88A8, 0},
      {nullptr, 0, 0},
  };
  auto answer = [](const Case& c) {
    Golden g(RTM_NEWLINK, 0, 1);
    g.Raw(Ifi(8)).Str(IFLA_IFNAME, "custs.100").U32(IFLA_LINK, 3);
    if (c.kind) {
      // The answer's kind is written with its NUL through Str, as the kernel sends it, while the
      // request writes "vlan" without one.
      g.Open(IFLA_LINKINFO).Str(IFLA_INFO_KIND, c.kind).Open(IFLA_INFO_DATA);
      // The kernel writes the protocol first, then the id.
      if (c.protocol) g.U16(IFLA_VLAN_PROTOCOL, htons(c.protocol));
      g.U16(IFLA_VLAN_ID, 100).Close().Close();
    }
    return g.Done();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind ? c.kind : "no linkinfo") + " " + std::to_string(c.protocol));
    auto link = ParseLinkMessage(answer(c));
    ASSERT_TRUE(link) << link.error().Message();
    EXPECT_EQ(link->VlanProtocol, c.want);
    // The parent is read the same way whatever the link info holds.
    EXPECT_EQ(link->ParentIndex, 3);
  }
}

}  // namespace
}  // namespace tallowgate::netlink
