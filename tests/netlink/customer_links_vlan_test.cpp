// Customer VLAN links and routes through them, on a kernel with 802.1Q
// links: scripts/test.sh runs these inside a qemu guest (scripts/vm-run.sh);
// elsewhere they skip. Each test works in a namespace of its own, and reads
// the kernel's state back over rtnetlink rather than through `ip` (a process
// costs tens of milliseconds in the guest).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "netlink/client.h"
#include "netlink/fake_client.h"
#include "netlink/link.h"
#include "netlink/link_cache.h"
#include "netlink/requests.h"
#include "netlink/route.h"
#include "netlink/vlan.h"
#include "support/netns.h"

namespace tallowgate::netlink {
namespace {

using tallowgate::testing::Netns;
using tallowgate::testing::Sh;
using testing::Count;
using testing::Recorder;
using testing::Request;

// A link as the kernel reports it.
struct LinkState {
  int index = 0;
  int parent = 0;
  bool up = false;
  uint32_t mtu = 0;
  std::string kind;
  int vlanId = -1;
  uint16_t protocol = 0;  // IFLA_VLAN_PROTOCOL, host order
};

int ParseVlanData(const nlattr* a, void* data) {
  auto* s = static_cast<LinkState*>(data);
  if (mnl_attr_get_type(a) == IFLA_VLAN_ID) s->vlanId = mnl_attr_get_u16(a);
  if (mnl_attr_get_type(a) == IFLA_VLAN_PROTOCOL) s->protocol = ntohs(mnl_attr_get_u16(a));
  return MNL_CB_OK;
}

int ParseLinkInfo(const nlattr* a, void* data) {
  auto* s = static_cast<LinkState*>(data);
  if (mnl_attr_get_type(a) == IFLA_INFO_KIND) s->kind = mnl_attr_get_str(a);
  if (mnl_attr_get_type(a) == IFLA_INFO_DATA) mnl_attr_parse_nested(a, ParseVlanData, data);
  return MNL_CB_OK;
}

int ParseLinkAttr(const nlattr* a, void* data) {
  auto* s = static_cast<LinkState*>(data);
  switch (mnl_attr_get_type(a)) {
    case IFLA_LINK: s->parent = static_cast<int>(mnl_attr_get_u32(a)); break;
    case IFLA_MTU: s->mtu = mnl_attr_get_u32(a); break;
    case IFLA_LINKINFO: mnl_attr_parse_nested(a, ParseLinkInfo, data); break;
  }
  return MNL_CB_OK;
}

std::optional<LinkState> Inspect(Client& kernel, const std::string& name) {
  auto answer = kernel.Exchange(GetLinkByNameRequest(kernel.NextSeq(), name));
  if (!answer || answer->size() != 1) return std::nullopt;
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(answer->front().data());
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  LinkState s;
  s.index = ifi->ifi_index;
  s.up = (ifi->ifi_flags & IFF_UP) != 0;
  mnl_attr_parse(nlh, sizeof(ifinfomsg), ParseLinkAttr, &s);
  return s;
}

// A route of the main table as the kernel reports it.
struct RouteState {
  std::string dst;  // "address/length"
  int oif = 0;
  std::string gateway, prefsrc;
  bool onlink = false;
  int protocol = 0;
};

std::string AddressText(const nlattr* a) {
  return IPAddr::FromBytes({static_cast<const uint8_t*>(mnl_attr_get_payload(a)), mnl_attr_get_payload_len(a)})
      .String();
}

std::vector<RouteState> Routes(Client& kernel, uint8_t family) {
  Message dump(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(dump.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP | NLM_F_ACK;
  nlh->nlmsg_seq = kernel.NextSeq();
  static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)))->rtm_family = family;
  dump.resize(nlh->nlmsg_len);
  std::vector<RouteState> routes;
  auto answer = kernel.Exchange(dump);
  if (!answer) return routes;
  for (const auto& m : *answer) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(h));
    if (rtm->rtm_table != RT_TABLE_MAIN || rtm->rtm_type != RTN_UNICAST) continue;
    struct Parsed {
      RouteState r;
      std::string dst;
    } p;
    p.r.onlink = (rtm->rtm_flags & RTNH_F_ONLINK) != 0;
    p.r.protocol = rtm->rtm_protocol;
    mnl_attr_parse(
        h, sizeof(rtmsg),
        [](const nlattr* a, void* data) -> int {
          auto* p = static_cast<Parsed*>(data);
          switch (mnl_attr_get_type(a)) {
            case RTA_DST: p->dst = AddressText(a); break;
            case RTA_OIF: p->r.oif = static_cast<int>(mnl_attr_get_u32(a)); break;
            case RTA_GATEWAY: p->r.gateway = AddressText(a); break;
            case RTA_PREFSRC: p->r.prefsrc = AddressText(a); break;
          }
          return MNL_CB_OK;
        },
        &p);
    if (p.dst.empty()) continue;  // the default route
    p.r.dst = p.dst + "/" + std::to_string(rtm->rtm_dst_len);
    routes.push_back(p.r);
  }
  return routes;
}

std::optional<RouteState> FindRoute(Client& kernel, const std::string& dst) {
  for (const auto& r : Routes(kernel, dst.find(':') == std::string::npos ? AF_INET : AF_INET6))
    if (r.dst == dst) return r;
  return std::nullopt;
}

class VlanLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    TALLOWGATE_REQUIRE_NETNS();
    ns_ = std::make_unique<Netns>();
    ASSERT_TRUE(ns_->Ok());
    // The downstream interface: a dummy link, up (a root: it has no parent).
    ASSERT_EQ(Sh("ip link add name down0 up type dummy"), 0);
    // Probed with ip, not with the code under test: a broken create must
    // fail these tests, not skip them.
    if (Sh("ip link add link down0 name probe.4000 type vlan id 4000 2>/dev/null") != 0) {
      // The qemu guest of scripts/vm-run.sh has them: never skip there.
      if (std::getenv("TALLOWGATE_VM")) FAIL() << "the guest kernel cannot make 802.1Q VLAN links";
      GTEST_SKIP() << "this kernel has no 802.1Q VLAN links (scripts/test.sh runs these in qemu)";
    }
    auto opened = SocketClient::Open();  // in the test's namespace
    ASSERT_TRUE(opened) << opened.error().Message();
    kernel = std::shared_ptr<Client>(std::move(*opened));
    recorder = std::make_shared<Recorder>(kernel);
  }

  LinkState Must(const std::string& name) {
    auto s = Inspect(*kernel, name);
    EXPECT_TRUE(s) << name << " does not exist";
    return s.value_or(LinkState{});
  }

  std::shared_ptr<Client> kernel;
  std::shared_ptr<Recorder> recorder;
  MTUConfig mtu{1496, 1492};

 private:
  std::unique_ptr<Netns> ns_;
};

TEST_F(VlanLinks, CreatesStackedLinksOnceAndWalksBackToTheParent) {
  auto index = EnsureCustomerVlan(*recorder, "down0", 100, 200, mtu);
  ASSERT_TRUE(index) << index.error().Message();

  const LinkState parent = Must("down0"), outer = Must("custs.100"), inner = Must("custs.100.200");
  EXPECT_EQ(*index, inner.index);
  EXPECT_EQ(outer.kind, "vlan");
  EXPECT_EQ(outer.vlanId, 100);
  EXPECT_EQ(outer.protocol, 0x8100);  // 802.1Q, not 802.1ad
  EXPECT_EQ(outer.mtu, 1496u);
  EXPECT_EQ(outer.parent, parent.index);
  EXPECT_TRUE(outer.up);
  EXPECT_EQ(inner.kind, "vlan");
  EXPECT_EQ(inner.vlanId, 200);
  EXPECT_EQ(inner.protocol, 0x8100);
  EXPECT_EQ(inner.mtu, 1492u);
  EXPECT_EQ(inner.parent, outer.index);
  EXPECT_TRUE(inner.up);
  EXPECT_EQ(Count(recorder->requests, &Request::IsCreate), 2);

  auto root = GetRootParentInterface(*recorder, "custs.100.200");
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(*root, "down0");

  // A second call finds the link and sends nothing else.
  recorder->requests.clear();
  auto again = EnsureCustomerVlan(*recorder, "down0", 100, 200, mtu);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, inner.index);
  EXPECT_EQ(recorder->requests.size(), 1u);
}

// An access network of 802.1ad service tags: custs.O is an 802.1ad link,
// custs.O.I an 802.1Q link on it, and the link cache reads both protocols
// back from the kernel's own messages.
TEST_F(VlanLinks, ServiceTaggedOuterLinkCarriesACustomerTaggedInnerLink) {
  auto index = EnsureCustomerVlan(*recorder, "down0", 300, 20, mtu, kEtherTypeDot1AD);
  ASSERT_TRUE(index) << index.error().Message();
  const LinkState parent = Must("down0"), outer = Must("custs.300"), inner = Must("custs.300.20");
  EXPECT_EQ(*index, inner.index);
  EXPECT_EQ(outer.vlanId, 300);
  EXPECT_EQ(outer.protocol, 0x88A8);
  EXPECT_EQ(outer.parent, parent.index);
  EXPECT_TRUE(outer.up);
  EXPECT_EQ(inner.vlanId, 20);
  EXPECT_EQ(inner.protocol, 0x8100);
  EXPECT_EQ(inner.parent, outer.index);
  EXPECT_TRUE(inner.up);

  auto cache = LinkCache::Open();
  ASSERT_TRUE(cache) << cache.error().Message();
  const std::pair<const char*, uint16_t> protocols[] = {{"custs.300", 0x88A8}, {"custs.300.20", 0x8100}, {"down0", 0}};
  for (const auto& [name, protocol] : protocols) {
    auto link = (*cache)->ByName(name);
    ASSERT_TRUE(link && *link) << name;
    EXPECT_EQ((*link)->VlanProtocol, protocol) << name;
  }
}

TEST_F(VlanLinks, ZeroMTULeavesTheKernelDefault) {
  ASSERT_EQ(Sh("ip link set down0 mtu 1400"), 0);
  auto index = EnsureCustomerVlan(*recorder, "down0", 7, 8, MTUConfig{0, 0});
  ASSERT_TRUE(index) << index.error().Message();
  for (const auto& r : recorder->requests) EXPECT_FALSE(r.mtu) << r.name;
  // A VLAN link takes its lower link's MTU by default.
  EXPECT_EQ(Must("custs.7").mtu, 1400u);
  EXPECT_EQ(Must("custs.7.8").mtu, 1400u);
}

TEST_F(VlanLinks, ExistingOuterLinkGetsOnlyTheInnerLink) {
  ASSERT_EQ(Sh("ip link add link down0 name custs.100 type vlan id 100 && ip link set custs.100 up"), 0);
  const LinkState outer = Must("custs.100");
  auto index = EnsureCustomerVlan(*recorder, "down0", 100, 200, mtu);
  ASSERT_TRUE(index) << index.error().Message();
  ASSERT_EQ(Count(recorder->requests, &Request::IsCreate), 1);
  for (const auto& r : recorder->requests) {
    if (r.IsCreate()) {
      EXPECT_EQ(r.name, "custs.100.200");
    }
  }
  const LinkState inner = Must("custs.100.200");
  EXPECT_EQ(inner.parent, outer.index);
  EXPECT_EQ(inner.vlanId, 200);
  EXPECT_EQ(inner.mtu, 1492u);
  EXPECT_EQ(Must("custs.100").mtu, 1500u);  // an existing link keeps its MTU
}

// The kernel answers EEXIST for a name it has, and also for a VLAN id that
// another link already holds on the parent.
TEST_F(VlanLinks, CreateAnsweredExists) {
  ASSERT_EQ(Sh("ip link add link down0 name custs.100 type vlan id 100"), 0);  // left down
  // Hide custs.100 from the first lookup, as when another process makes it
  // between the lookup and the create.
  bool hidden = false;
  auto racing = std::make_shared<Recorder>(kernel, [&](const Request& r) -> std::optional<Result<std::vector<Message>>> {
    if (r.type == RTM_GETLINK && r.name == "custs.100" && !hidden) {
      hidden = true;
      return Fail(Error::FromErrno(ENODEV));
    }
    return std::nullopt;
  });
  {
    auto link = EnsureVlan(*racing, Must("down0").index, "custs.100", 100, 0);
    ASSERT_TRUE(link) << link.error().Message();
    EXPECT_EQ(link->Index, Must("custs.100").index);
  }
  EXPECT_EQ(Count(racing->requests, &Request::IsCreate), 1);
  EXPECT_TRUE(Must("custs.100").up);

  // VLAN 101 taken on down0 by a link of another name.
  ASSERT_EQ(Sh("ip link add link down0 name other.101 type vlan id 101"), 0);
  auto clash = EnsureCustomerVlan(*recorder, "down0", 101, 200, mtu);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Message(),
            "failed to create outer VLAN custs.101: VLAN interface custs.101 disappeared after EEXIST");
  EXPECT_FALSE(Inspect(*kernel, "custs.101"));
  EXPECT_FALSE(Inspect(*kernel, "custs.101.200"));
}

// Downing custs.O downs every custs.O.I on it, and the kernel will not bring
// an inner link up over a lower link that is down: reuse brings up both.
TEST_F(VlanLinks, ReusedLinksThatAreDownComeUpAndCarryTheRoute) {
  ASSERT_TRUE(EnsureCustomerVlan(*recorder, "down0", 100, 200, mtu));
  ASSERT_EQ(Sh("ip link set custs.100 down"), 0);
  ASSERT_FALSE(Must("custs.100.200").up);
  recorder->requests.clear();
  auto added = AddRoute(*recorder, *IPAddr::Parse("192.0.2.20"), 32, {}, {}, 100, 200, "down0", mtu);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(Count(recorder->requests, &Request::IsCreate), 0);
  EXPECT_TRUE(Must("custs.100").up);
  EXPECT_TRUE(Must("custs.100.200").up);
  auto route = FindRoute(*kernel, "192.0.2.20/32");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->oif, Must("custs.100.200").index);
}

TEST_F(VlanLinks, RoutesThroughNewLinks) {
  // A preferred source must be one of the kernel's own addresses.
  ASSERT_EQ(Sh("ip addr add 192.0.2.1/32 dev lo && ip addr add 2001:db8::1/128 dev lo nodad"), 0);
  auto ip = [](const char* text) { return *IPAddr::Parse(text); };
  const IPAddr none;
  struct Case {
    const char* what;
    IPAddr address;
    int prefixLen;
    IPAddr gateway, source;
    uint16_t inner;
    const char* dst;
    const char* device;
  } cases[] = {
      {"IPv4 address", ip("192.0.2.10"), 32, none, ip("192.0.2.1"), 200, "192.0.2.10/32", "custs.100.200"},
      {"IPv6 address", ip("2001:db8:5::10"), 0, none, ip("2001:db8::1"), 200, "2001:db8:5::10/128", "custs.100.200"},
      {"delegated prefix via a link-local gateway", ip("2001:db8:1200::"), 40, ip("fe80::1"), none, 200,
       "2001:db8:1200::/40", "custs.100.200"},
      {"single-tagged customer on the same outer link", ip("198.51.100.7"), 32, none, none, 0, "198.51.100.7/32",
       "custs.100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto added = AddRoute(*recorder, c.address, c.prefixLen, c.gateway, c.source, 100, c.inner, "down0", mtu);
    ASSERT_TRUE(added) << added.error().Message();
    auto route = FindRoute(*kernel, c.dst);
    ASSERT_TRUE(route) << c.dst;
    EXPECT_EQ(route->oif, Must(c.device).index);
    EXPECT_EQ(route->gateway, c.gateway.IsValid() ? c.gateway.String() : "");
    EXPECT_EQ(route->prefsrc, c.source.IsValid() ? c.source.String() : "");
    EXPECT_EQ(route->onlink, c.gateway.IsValid());
    EXPECT_EQ(route->protocol, RTPROT_BOOT);
  }
  // Both links were made once, by the first route.
  EXPECT_EQ(Count(recorder->requests, &Request::IsCreate), 2);
}

}  // namespace
}  // namespace tallowgate::netlink
