/*
 * Reads the kernel's routes of one rtnetlink protocol and judges route notifications. DumpRoutes
 * sends one DumpRoutesRequest per family through Client::Exchange and keeps the messages that
 * ParseRouteMessage accepts. It retakes a family whose answer carries NLM_F_DUMP_INTR, up to
 * kDumpAttempts times. ChangesWayTo walks a datagram of notifications; RouteAvoids and Holds test
 * whether a route's destination prefix covers any of the given addresses.
 */
#include "netlink/route_dump.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "netlink/client.h"

namespace tallowgate::netlink {
namespace {

// A dump interrupted by changes is taken again this many times at most.
constexpr int kDumpAttempts = 4;

IPAddr AddressOf(const nlattr* attr, uint8_t family) {
  const auto* bytes = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
  const size_t want = family == AF_INET ? 4 : 16;
  // A payload of the wrong length for the family gives an empty IPAddr; the callers test it with
  // IsValid.
  if (mnl_attr_get_payload_len(attr) != want) return IPAddr();
  return IPAddr::FromBytes(std::span<const uint8_t>(bytes, want));
}

}  // namespace

Message DumpRoutesRequest(uint32_t seq, uint8_t family) {
  // The buffer is zeroed, so every rtmsg field but the family stays 0.
  Message buf(MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(rtmsg)), 0);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = seq;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = family;
  buf.resize(nlh->nlmsg_len);
  return buf;
}

std::optional<KernelRoute> ParseRouteMessage(const Message& message, uint8_t protocol) {
  // The message must hold a header and an rtmsg, and nlmsg_len must lie within it, before the
  // payload is read.
  if (message.size() < mnl_nlmsg_size(sizeof(rtmsg))) return std::nullopt;
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(message.data());
  if (nlh->nlmsg_type != RTM_NEWROUTE || nlh->nlmsg_len > message.size() ||
      nlh->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg)))
    return std::nullopt;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_protocol != protocol || rtm->rtm_type != RTN_UNICAST) return std::nullopt;
  if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return std::nullopt;
  // A prefix length wider than the family is damage and drops the message.
  if (rtm->rtm_dst_len > (rtm->rtm_family == AF_INET ? 32 : 128)) return std::nullopt;
  // rtm_table holds table ids below 256 only; RTA_TABLE holds every id and
  // wins when present.
  struct Attrs {
    const nlattr* dst = nullptr;
    const nlattr* gateway = nullptr;
    int oif = 0;
    uint32_t table = 0;
  } attrs;
  attrs.table = rtm->rtm_table;
  auto cb = [](const nlattr* attr, void* data) -> int {
    auto* a = static_cast<Attrs*>(data);
    switch (mnl_attr_get_type(attr)) {
      case RTA_DST: a->dst = attr; break;
      case RTA_GATEWAY: a->gateway = attr; break;
      case RTA_OIF:
        // An attribute shorter than 4 bytes is ignored, which leaves oif at 0 and the table from
        // rtm_table.
        if (mnl_attr_get_payload_len(attr) >= 4) a->oif = static_cast<int>(mnl_attr_get_u32(attr));
        break;
      case RTA_TABLE:
        if (mnl_attr_get_payload_len(attr) >= 4) a->table = mnl_attr_get_u32(attr);
        break;
    }
    return MNL_CB_OK;
  };
  // Damaged attributes drop the whole message.
  if (mnl_attr_parse(nlh, sizeof(rtmsg), cb, &attrs) < 0) return std::nullopt;
  if (attrs.table != RT_TABLE_MAIN) return std::nullopt;

  KernelRoute route;
  route.PrefixLen = rtm->rtm_dst_len;
  route.Protocol = rtm->rtm_protocol;
  route.OutputIndex = attrs.oif;
  if (attrs.dst) {
    route.Prefix = AddressOf(attrs.dst, rtm->rtm_family);
    // An RTA_DST of the wrong length drops the route; it does not become a default route.
    if (!route.Prefix.IsValid()) return std::nullopt;
  } else {
    // A default route carries no RTA_DST.
    route.Prefix = rtm->rtm_family == AF_INET ? IPAddr::V4(0, 0, 0, 0) : IPAddr::V6({});
  }
  if (attrs.gateway) {
    IPAddr gateway = AddressOf(attrs.gateway, rtm->rtm_family);
    if (!gateway.IsValid()) return std::nullopt;
    route.Gateway = gateway;
  }
  return route;
}

Result<std::vector<KernelRoute>> DumpRoutes(Client& client, uint8_t protocol) {
  std::vector<KernelRoute> routes;
  for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    const char* name = family == AF_INET ? "IPv4" : "IPv6";
    const size_t start = routes.size();
    bool complete = false;
    for (int attempt = 0; attempt < kDumpAttempts && !complete; ++attempt) {
      // Drops only the previous attempt's routes of this family, so the IPv4 routes survive an
      // IPv6 retry.
      routes.resize(start);
      auto answer = client.Exchange(DumpRoutesRequest(client.NextSeq(), family));
      // A failed exchange ends the whole dump at once, without a retry.
      if (!answer) return Fail(answer.error().Wrap(fmt::format("dumping {} routes", name)));
      complete = true;
      for (const Message& message : *answer) {
        // The kernel marks each part sent after the table changed under
        // the dump: routes may be missing or doubled.
        if (message.size() >= sizeof(nlmsghdr) &&
            (reinterpret_cast<const nlmsghdr*>(message.data())->nlmsg_flags & NLM_F_DUMP_INTR))
          complete = false;
        // Routes of an interrupted answer are kept until the next attempt's resize; if every
        // attempt is interrupted, the call fails below.
        if (auto route = ParseRouteMessage(message, protocol)) routes.push_back(std::move(*route));
      }
    }
    if (!complete) return Fail(fmt::format("dumping {} routes: interrupted by changes every time", name));
  }
  return routes;
}

namespace {

// Whether the first prefixLen bits of address are those of prefix.
bool Holds(std::span<const uint8_t> prefix, unsigned prefixLen, std::span<const uint8_t> address) {
  // For prefixLen 20: whole = 2 and rest = 4, so two bytes are compared, then the top 4 bits of
  // the third (mask 0xf0). For prefixLen 0 nothing is compared and every address is held.
  const unsigned whole = prefixLen / 8, rest = prefixLen % 8;
  if (std::memcmp(prefix.data(), address.data(), whole) != 0) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (prefix[whole] & mask) == (address[whole] & mask);
}

// A route notification that leaves the way to every one of addresses as it
// is: a route of their family whose destination holds none of them.
bool RouteAvoids(const nlmsghdr* nlh, std::span<const IPAddr> addresses) {
  // Returning false counts the notification as a change, so each malformed or unexpected case
  // lands there.
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) return false;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  const bool v4 = rtm->rtm_family == AF_INET;
  if (!v4 && rtm->rtm_family != AF_INET6) return false;
  const size_t size = v4 ? 4 : 16;
  if (rtm->rtm_dst_len > size * 8) return false;
  const auto sameFamily = [&](const IPAddr& address) { return v4 ? address.Is4() : address.Is6(); };
  // An address of the other family makes the notification count as a change. With no addresses at
  // all, every well-formed route avoids them.
  if (!std::ranges::all_of(addresses, sameFamily)) return false;
  const nlattr* dst = nullptr;
  auto cb = [](const nlattr* attr, void* data) -> int {
    if (mnl_attr_get_type(attr) == RTA_DST) *static_cast<const nlattr**>(data) = attr;
    return MNL_CB_OK;
  };
  if (mnl_attr_parse(nlh, sizeof(rtmsg), cb, &dst) < 0) return false;
  // A default route carries no RTA_DST: it holds every address.
  std::array<uint8_t, 16> prefix{};
  if (dst) {
    // An RTA_DST of the wrong size is damage, counted as a change.
    if (mnl_attr_get_payload_len(dst) != size) return false;
    std::memcpy(prefix.data(), mnl_attr_get_payload(dst), size);
  }
  return std::ranges::none_of(addresses, [&](const IPAddr& address) {
    return Holds(std::span(prefix).first(size), rtm->rtm_dst_len, address.Bytes());
  });
}

}  // namespace

bool ChangesWayTo(std::span<const uint8_t> notifications, std::span<const IPAddr> addresses) {
  int len = static_cast<int>(notifications.size());
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(notifications.data());
  // mnl_nlmsg_ok stops at a header whose nlmsg_len is below the header size or runs past the bytes
  // left.
  for (; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
    const bool route = nlh->nlmsg_type == RTM_NEWROUTE || nlh->nlmsg_type == RTM_DELROUTE;
    // The first notification that is not a route, or that touches an address, answers true; for
    // example, an RTM_NEWLINK.
    if (!route || !RouteAvoids(nlh, addresses)) return true;
  }
  // Bytes left that hold no whole message: damaged.
  return len >= static_cast<int>(sizeof(nlmsghdr));
}

}  // namespace tallowgate::netlink
