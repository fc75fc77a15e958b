/*
 * Builds the rtnetlink requests the relay sends, each as one Message of bytes, and parses an
 * RTM_NEWLINK answer into a Link. Every request goes through Builder, which zeroes kRequestRoom
 * bytes and writes the netlink header. It then lets libmnl add the family header and attributes,
 * and trims the bytes to the final nlmsg_len. Route requests pass CheckRoute first, and both the
 * rtmsg and the address attributes follow the family and prefix length it returns.
 */
#include "netlink/requests.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

namespace tallowgate::netlink {
namespace {

// Room for the largest request built here (a VLAN create is under 128 bytes).
constexpr size_t kRequestRoom = 512;

// buf_ refers either to own_ or to the caller's Message, and nlh_ points into its storage. That
// storage stays put because the whole room is allocated once, up front.
class Builder {
 public:
  Builder(uint16_t type, uint16_t flags, uint32_t seq) : Builder(own_, type, flags, seq) {}
  // Builds into into, whose storage a caller keeps from request to request.
  Builder(Message& into, uint16_t type, uint16_t flags, uint32_t seq) : buf_(into) {
    // Zeroing the whole room leaves every byte that libmnl does not write as zero; libmnl keeps
    // nlmsg_len at the end of what was added.
    buf_.assign(kRequestRoom, 0);
    nlh_ = mnl_nlmsg_put_header(buf_.data());
    nlh_->nlmsg_type = type;
    nlh_->nlmsg_flags = flags;
    nlh_->nlmsg_seq = seq;
  }
  template <typename T>
  T* Extra() { return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(T))); }
  nlmsghdr* Header() { return nlh_; }
  // Trims the room to nlmsg_len and moves the bytes out. For example, a link dump request goes
  // from 512 bytes down to 32: a 16-byte header plus a 16-byte ifinfomsg.
  Message Finish() {
    buf_.resize(nlh_->nlmsg_len);
    return std::move(buf_);
  }
  void FinishInPlace() { buf_.resize(nlh_->nlmsg_len); }

 private:
  Message own_;
  Message& buf_;
  nlmsghdr* nlh_;
};

// Both lookups share this: a lookup by name passes index 0, and a lookup by index passes an empty
// name, which adds no IFLA_IFNAME.
Message GetLink(uint32_t seq, int index, std::string_view name) {
  Builder b(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, seq);
  auto* ifi = b.Extra<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  mnl_attr_put_u32(b.Header(), IFLA_EXT_MASK, RTEXT_FILTER_VF);
  if (!name.empty()) {
    // mnl_attr_put_strz needs a NUL-terminated string, which a string_view need not point at, so
    // the name is copied first.
    std::string z(name);
    mnl_attr_put_strz(b.Header(), IFLA_IFNAME, z.c_str());
  }
  return b.Finish();
}

// IPv4 for a 4-byte or an IPv4-mapped address, IPv6 otherwise.
bool IsV4Family(const IPAddr& a) { return a.Is4() || a.Is4In6(); }

std::string FamilyName(bool v4) { return v4 ? "IPv4" : "IPv6"; }

// IFLA_VLAN_PROTOCOL from IFLA_LINKINFO { IFLA_INFO_KIND "vlan",
// IFLA_INFO_DATA { ... } }, in host order; 0 for a link of another kind,
// whose data attributes number other things.
uint16_t VlanProtocolOf(const nlattr* linkinfo) {
  struct Info {
    bool vlan = false;
    const nlattr* data = nullptr;
  } info;
  // First pass: notes whether IFLA_INFO_KIND reads "vlan", reading only up to the first NUL or the
  // payload's end, so a kind sent with or without a terminator compares the same. It also keeps
  // IFLA_INFO_DATA for the second pass.
  auto byKind = [](const nlattr* attr, void* out) -> int {
    auto* i = static_cast<Info*>(out);
    if (mnl_attr_get_type(attr) == IFLA_INFO_KIND) {
      const auto* kind = static_cast<const char*>(mnl_attr_get_payload(attr));
      i->vlan = std::string_view(kind, strnlen(kind, mnl_attr_get_payload_len(attr))) == "vlan";
    }
    if (mnl_attr_get_type(attr) == IFLA_INFO_DATA) i->data = attr;
    return MNL_CB_OK;
  };
  // A parse failure, another kind, or a missing data nest all give 0, the value Link keeps for a
  // link that is not a VLAN link.
  if (mnl_attr_parse_nested(linkinfo, byKind, &info) < 0 || !info.vlan || !info.data) return 0;
  uint16_t protocol = 0;
  auto byType = [](const nlattr* attr, void* out) -> int {
    if (mnl_attr_get_type(attr) == IFLA_VLAN_PROTOCOL && mnl_attr_get_payload_len(attr) >= 2)
      *static_cast<uint16_t*>(out) = ntohs(mnl_attr_get_u16(attr));
    return MNL_CB_OK;
  };
  if (mnl_attr_parse_nested(info.data, byType, &protocol) < 0) return 0;
  return protocol;
}

// An address attribute of the route's family: 4 bytes for IPv4 (an
// IPv4-mapped address reduced to them), else 16.
void PutAddress(nlmsghdr* nlh, uint16_t type, bool v4, const IPAddr& a) {
  if (v4) {
    // Callers take v4 from CheckRoute, which required each address given to share the route's
    // family, so As4 has a value here.
    IPAddr::V4Bytes b = *a.As4();
    mnl_attr_put(nlh, type, b.size(), b.data());
  } else {
    IPAddr::V6Bytes b = a.As16();
    mnl_attr_put(nlh, type, b.size(), b.data());
  }
}

}  // namespace

Message GetLinkByNameRequest(uint32_t seq, std::string_view name) { return GetLink(seq, 0, name); }

Message GetLinkByIndexRequest(uint32_t seq, int index) { return GetLink(seq, index, {}); }

Message DumpLinksRequest(uint32_t seq) {
  Builder b(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, seq);
  b.Extra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  return b.Finish();
}

Message NewVlanRequest(uint32_t seq, int parentIndex, std::string_view name, uint16_t vlanId, int mtu,
                       uint16_t protocol) {
  // NLM_F_EXCL together with NLM_F_CREATE makes the kernel refuse a name already in use with
  // EEXIST, instead of changing that link.
  Builder b(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, seq);
  auto* ifi = b.Extra<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  nlmsghdr* nlh = b.Header();
  mnl_attr_put_u32(nlh, IFLA_LINK, static_cast<uint32_t>(parentIndex));
  std::string z(name);
  mnl_attr_put_strz(nlh, IFLA_IFNAME, z.c_str());
  if (mtu > 0) mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<uint32_t>(mtu));
  mnl_attr_put_u32(nlh, IFLA_TXQLEN, 0);
  nlattr* linkinfo = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
  mnl_attr_put(nlh, IFLA_INFO_KIND, 4, "vlan");  // the kernel takes the kind without a NUL
  nlattr* data = mnl_attr_nest_start(nlh, IFLA_INFO_DATA);
  mnl_attr_put_u16(nlh, IFLA_VLAN_ID, vlanId);
  ifla_vlan_flags flags{};  // change no flag
  mnl_attr_put(nlh, IFLA_VLAN_FLAGS, sizeof flags, &flags);
  // The kernel uses 802.1Q when IFLA_VLAN_PROTOCOL is absent, so the attribute is added only for
  // another EtherType, such as 0x88A8, converted to network order.
  if (protocol != kEtherTypeDot1Q) mnl_attr_put_u16(nlh, IFLA_VLAN_PROTOCOL, htons(protocol));
  mnl_attr_nest_end(nlh, data);
  mnl_attr_nest_end(nlh, linkinfo);
  return b.Finish();
}

Message LinkUpRequest(uint32_t seq, int index) {
  Builder b(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, seq);
  auto* ifi = b.Extra<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_flags = IFF_UP;
  // With ifi_change holding IFF_UP alone, the kernel changes only that flag and leaves the link's
  // other flags as they are.
  ifi->ifi_change = IFF_UP;
  return b.Finish();
}

Result<RouteShape> CheckRoute(const RouteSpec& route) {
  if (!route.Destination.IsValid()) return Fail("no destination address");
  const bool v4 = IsV4Family(route.Destination);
  const int width = v4 ? 32 : 128;
  // A length beyond the width has no route; clamping it, or letting it wrap
  // to 0, would install a different route (at worst a default route).
  if (route.PrefixLen < 0 || route.PrefixLen > width)
    return Fail(fmt::format("prefix length {} is out of range for an {} destination", route.PrefixLen,
                            FamilyName(v4)));
  if (route.Gateway.IsValid() && IsV4Family(route.Gateway) != v4)
    return Fail(fmt::format("gateway {} is not an {} address", route.Gateway.String(), FamilyName(v4)));
  if (route.PreferredSource.IsValid() && IsV4Family(route.PreferredSource) != v4)
    return Fail(fmt::format("preferred source {} is not an {} address", route.PreferredSource.String(),
                            FamilyName(v4)));
  if (route.Expires && v4) return Fail("an IPv4 route has no expiry in the kernel");
  return RouteShape{static_cast<uint8_t>(v4 ? AF_INET : AF_INET6), route.PrefixLen == 0 ? width : route.PrefixLen};
}

Result<Message> ReplaceRouteRequest(uint32_t seq, const RouteSpec& route) {
  Message request;
  if (auto built = ReplaceRouteRequestInto(seq, route, request); !built) return std::unexpected(built.error());
  return request;
}

Status ReplaceRouteRequestInto(uint32_t seq, const RouteSpec& route, Message& out) {
  auto shape = CheckRoute(route);
  if (!shape) {
    out.clear();
    return std::unexpected(shape.error());
  }
  const bool v4 = shape->Family == AF_INET;
  auto put_addr = [&](nlmsghdr* nlh, uint16_t type, const IPAddr& a) { PutAddress(nlh, type, v4, a); };

  // NLM_F_CREATE with NLM_F_REPLACE adds the route or overwrites one with the same key, so sending
  // the same request again is not a failure.
  Builder b(out, RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, seq);
  auto* rtm = b.Extra<rtmsg>();
  rtm->rtm_family = shape->Family;
  rtm->rtm_dst_len = static_cast<uint8_t>(shape->PrefixLen);
  rtm->rtm_src_len = 0;
  rtm->rtm_tos = 0;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = route.Protocol;
  rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_type = RTN_UNICAST;
  // On-link says the gateway needs no route of its own; without a gateway
  // the IPv4 stack refuses the flag (EINVAL), and it means nothing anyway.
  rtm->rtm_flags = route.Gateway.IsValid() ? RTNH_F_ONLINK : 0;
  nlmsghdr* nlh = b.Header();
  put_addr(nlh, RTA_DST, route.Destination);
  if (route.PreferredSource.IsValid()) put_addr(nlh, RTA_PREFSRC, route.PreferredSource);
  if (route.Gateway.IsValid()) put_addr(nlh, RTA_GATEWAY, route.Gateway);
  mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(route.OutputIndex));
  // This is reached only for IPv6, because CheckRoute refuses an expiry on an IPv4 route.
  if (route.Expires) mnl_attr_put_u32(nlh, RTA_EXPIRES, *route.Expires);
  b.FinishInPlace();
  return {};
}

Result<Message> DeleteRouteRequest(uint32_t seq, const RouteRemoval& removal) {
  auto shape = CheckRoute({.Destination = removal.Destination, .PrefixLen = removal.PrefixLen});
  if (!shape) return std::unexpected(shape.error());
  Builder b(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, seq);
  auto* rtm = b.Extra<rtmsg>();
  rtm->rtm_family = shape->Family;
  rtm->rtm_dst_len = static_cast<uint8_t>(shape->PrefixLen);
  rtm->rtm_table = RT_TABLE_MAIN;
  // A protocol other than 0 and an output link make the kernel delete only
  // a route that has both (fib_table_delete, ip6_route_del).
  rtm->rtm_protocol = removal.Protocol;
  rtm->rtm_scope = RT_SCOPE_NOWHERE;
  rtm->rtm_type = RTN_UNICAST;
  nlmsghdr* nlh = b.Header();
  PutAddress(nlh, RTA_DST, shape->Family == AF_INET, removal.Destination);
  mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(removal.OutputIndex));
  return b.Finish();
}

Result<Link> ParseLinkMessage(const Message& message) {
  // Checked before the header is read, so a buffer shorter than nlmsghdr is never read past its
  // end.
  if (message.size() < sizeof(nlmsghdr)) return Fail("short link message");
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(message.data());
  // nlmsg_len must lie within the buffer and cover an ifinfomsg, which keeps the payload and the
  // attribute parse inside message. An NLMSG_ERROR or any other type fails here, named by its
  // number.
  if (nlh->nlmsg_type != RTM_NEWLINK || nlh->nlmsg_len > message.size() ||
      nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg)))
    return Fail(fmt::format("unexpected answer of type {} to a link lookup", nlh->nlmsg_type));
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  struct Attrs {
    const char* name = nullptr;
    size_t name_len = 0;
    int parent = 0;
    bool other_netns = false;
    const nlattr* linkinfo = nullptr;
  } attrs;
  auto cb = [](const nlattr* attr, void* data) -> int {
    auto* a = static_cast<Attrs*>(data);
    switch (mnl_attr_get_type(attr)) {
      case IFLA_IFNAME:
        a->name = static_cast<const char*>(mnl_attr_get_payload(attr));
        a->name_len = strnlen(a->name, mnl_attr_get_payload_len(attr));
        break;
      case IFLA_LINK:
        if (mnl_attr_get_payload_len(attr) >= 4) a->parent = static_cast<int>(mnl_attr_get_u32(attr));
        break;
      case IFLA_LINK_NETNSID:
        // The parent index then refers to a link in another namespace, so the Link built below
        // reports no parent, and a walk down the parents stops there.
        a->other_netns = true;
        break;
      case IFLA_LINKINFO:
        a->linkinfo = attr;
        break;
    }
    return MNL_CB_OK;
  };
  if (mnl_attr_parse(nlh, sizeof(ifinfomsg), cb, &attrs) < 0) return Fail("malformed link message");
  if (!attrs.name) return Fail(fmt::format("link {} has no name", ifi->ifi_index));
  return Link{ifi->ifi_index, std::string(attrs.name, attrs.name_len), attrs.other_netns ? 0 : attrs.parent,
              (ifi->ifi_flags & IFF_UP) != 0, attrs.linkinfo ? VlanProtocolOf(attrs.linkinfo) : uint16_t{0}};
}

}  // namespace tallowgate::netlink
