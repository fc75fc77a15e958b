// outer_vlan_protocol on the relay's paths: the outer tag of reply frames,
// custs.O links of the other protocol, and client frames whose outer tag is
// not the configured one.
#include <optional>

#include "dhcpv4/message.h"
#include "dhcpv6/message.h"
#include "fixture.h"

namespace tallowgate::relay::testing {
namespace {

using ::testing::Contains;

const UdpAddr kServerV4{IPAddr::V4(192, 0, 2, 10), 67, kUplinkIndex};
const UdpAddr kServerV6{*IPAddr::Parse("2001:db8:ffff::10"), 547, kUplinkIndex};

uint16_t At(const std::vector<uint8_t>& frame, size_t offset) {
  return static_cast<uint16_t>(frame.at(offset) << 8 | frame.at(offset + 1));
}

// A DHCPv6 REPLY granting 2001:db8::10 (preferred 3600 s, valid 7200 s)
// in an IA_NA.
dhcpv6::Message GrantingReply() {
  const auto address = IPAddr::Parse("2001:db8::10")->As16();
  std::vector<uint8_t> iana = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, dhcpv6::OptIAAddr, 0, 24};
  iana.insert(iana.end(), address.begin(), address.end());
  iana.insert(iana.end(), {0, 0, 0x0e, 0x10, 0, 0, 0x1c, 0x20});
  auto m = dhcpv6::Message::ClientServer(dhcpv6::MsgReply, {1, 2, 3});
  m.AppendOption(dhcpv6::OptIANA, iana);
  return m;
}

// The outer tag opens with the configured EtherType (802.1Q when the key is
// not set), a single-tagged customer's one tag included; the inner tag is
// 802.1Q whatever the setting. Both families.
TEST_F(RelayTest, ReplyFramesCarryTheConfiguredOuterTag) {
  const std::optional<uint16_t> settings[] = {std::nullopt, 0x8100, 0x88A8};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting ? *setting : 0);
    cfg.OuterVlanProtocol = setting;
    Rebuild();
    eth1.frames.clear();
    ASSERT_TRUE(r->HandleServerReply(ServerReply(5, 0, "site1/eth1/custs.100.200"), kServerV4, false));
    ASSERT_TRUE(r->HandleServerReply(ServerReply(2, 0, "site1/eth1/custs.100"), kServerV4, false));
    const auto reply = dhcpv6::Message::ClientServer(dhcpv6::MsgAdvertise, {1, 2, 3});
    ASSERT_TRUE(r->HandleServerReply(RelayReply(reply, "site1/eth1/custs.100.200", true), kServerV6, true));
    ASSERT_EQ(eth1.frames.size(), 3u);
    const uint16_t outer = setting.value_or(0x8100);
    for (const auto& f : eth1.frames) EXPECT_EQ(At(f, 12), outer);
    EXPECT_EQ(At(eth1.frames[0], 16), 0x8100);  // the inner tag
    EXPECT_EQ(At(eth1.frames[1], 16), 0x0800);  // single-tagged: IPv4 follows
    EXPECT_EQ(At(eth1.frames[2], 16), 0x8100);
  }
}

// An existing custs.O that is a VLAN link of the other protocol never sees
// the customers' frames: with the key set, nothing is routed through it (nor
// stacked on it), and the reply still goes out. Without the key, links are
// used as they are; a link that is no VLAN link is used either way.
TEST_F(RelayTest, OuterLinkOfTheOtherProtocolGetsNoRoute) {
  const std::string refused8021Q =
      R"({"level":"error","link":"custs.100","protocol":"802.1Q","outer_vlan_protocol":"802.1ad","message":"Customer link speaks another VLAN protocol, nothing routed through it"})";
  struct Case {
    const char* what;
    std::optional<uint16_t> setting;
    std::map<std::string, uint16_t> protocols;  // of custs.100 and custs.100.200, when they exist
    bool ipv6;
    std::string refusal;  // empty: routed
  } cases[] = {
      {"key absent, 802.1ad link", std::nullopt, {{"custs.100", 0x88A8}}, false, ""},
      {"key absent, 802.1Q link", std::nullopt, {{"custs.100", 0x8100}}, false, ""},
      {"802.1ad, 802.1Q link", 0x88A8, {{"custs.100", 0x8100}}, false, refused8021Q},
      {"802.1ad, 802.1Q link, inner link there too", 0x88A8, {{"custs.100", 0x8100}, {"custs.100.200", 0x8100}},
       false, refused8021Q},
      {"802.1ad, 802.1Q link, DHCPv6", 0x88A8, {{"custs.100", 0x8100}}, true, refused8021Q},
      {"802.1Q, 802.1ad link", 0x8100, {{"custs.100", 0x88A8}}, false,
       R"({"level":"error","link":"custs.100","protocol":"802.1ad","outer_vlan_protocol":"802.1Q","message":"Customer link speaks another VLAN protocol, nothing routed through it"})"},
      {"802.1ad, 802.1ad link, 802.1Q inner link", 0x88A8, {{"custs.100", 0x88A8}, {"custs.100.200", 0x8100}},
       false, ""},
      {"802.1ad, no VLAN link", 0x88A8, {{"custs.100", 0}}, false, ""},
      {"802.1ad, nothing yet", 0x88A8, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cfg.OuterVlanProtocol = c.setting;
    Rebuild();
    journal.clear();
    logs.Clear();
    kernel.parents.clear();
    kernel.protocols = c.protocols;
    if (c.protocols.contains("custs.100")) kernel.parents["custs.100"] = "eth1";
    if (c.protocols.contains("custs.100.200")) kernel.parents["custs.100.200"] = "custs.100";
    if (c.ipv6) {
      ASSERT_TRUE(r->HandleServerReply(RelayReply(GrantingReply(), "site1/eth1/custs.100.200", true), kServerV6, true));
    } else {
      ASSERT_TRUE(r->HandleServerReply(ServerReply(5, 0, "site1/eth1/custs.100.200"), kServerV4, false));
    }
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back(), "frame eth1");  // the reply goes out either way
    EXPECT_EQ(journal.front().starts_with("route "), c.refusal.empty()) << journal.front();
    if (!c.refusal.empty()) {
      EXPECT_THAT(Logs(), Contains(c.refusal));
    }
  }
}

// Frames of either outer tag are relayed; those whose outer tag is not the
// configured one (802.1Q when the key is not set) are reported, a burst in
// one line per interface, again once the interval has passed.
TEST_F(RelayTest, ClientFramesOfAnotherOuterTagAreRelayedAndReportedPerInterface) {
  const auto discover = [] {
    dhcpv4::Message m;
    m.Op = 1;
    m.HType = 1;
    m.Xid = 7;
    m.CHAddr = kClientMAC;
    m.Options[53] = {1};
    return dhcpv4::EncodeMessage(m);
  }();
  const auto send = [&](int iface, uint16_t outerEtherType) {
    auto pkt = ClientPacket({100, 200}, false, 67, discover, outerEtherType);
    ASSERT_TRUE(r->HandleClientPacket(*pkt, iface));
  };
  const auto warnings = [&] {
    std::vector<std::string> out;
    for (const std::string& line : Logs())
      if (line.find("does not match outer_vlan_protocol") != std::string::npos) out.push_back(line);
    return out;
  };
  const auto warning = [](const char* iface, const char* seen, const char* configured, const char* suppressed = "") {
    return std::string(R"({"level":"warn",)") + suppressed + R"("interface":")" + iface + R"(","ethertype":")" +
           seen + R"(","outer_vlan_protocol":")" + configured +
           R"(","message":"Outer VLAN tag of client frames does not match outer_vlan_protocol"})";
  };

  // Not set: 802.1Q frames are what is expected; 802.1ad ones are reported.
  for (int i = 0; i < 3; ++i) send(0, 0x8100);
  EXPECT_TRUE(warnings().empty());
  for (int i = 0; i < 3; ++i) send(0, 0x88A8);
  for (int i = 0; i < 2; ++i) send(1, 0x88A8);
  EXPECT_EQ(socketV4.sent.size(), 8u);
  EXPECT_EQ(warnings(), (std::vector<std::string>{warning("eth0", "0x88a8", "802.1Q"),
                                                  warning("eth1", "0x88a8", "802.1Q")}));
  logs.Clear();
  now += Relay::kOuterTagWarningInterval - std::chrono::seconds(1);
  send(0, 0x88A8);
  EXPECT_TRUE(warnings().empty());
  now += std::chrono::seconds(1);
  send(0, 0x88A8);
  EXPECT_EQ(warnings(), (std::vector<std::string>{warning("eth0", "0x88a8", "802.1Q", R"("suppressed":3,)")}));

  // 802.1ad: the other way round.
  cfg.OuterVlanProtocol = 0x88A8;
  Rebuild();
  logs.Clear();
  send(1, 0x88A8);
  EXPECT_TRUE(warnings().empty());
  send(1, 0x8100);
  EXPECT_EQ(warnings(), (std::vector<std::string>{warning("eth1", "0x8100", "802.1ad")}));
}

}  // namespace
}  // namespace tallowgate::relay::testing
