// Who may speak for the DHCP servers: the sender and ingress checks of the
// server-to-client paths.

#include "log/log.h"
#include "relay/relay.h"

namespace tallowgate::relay {

std::string_view ReplyRefusalName(ReplyRefusal reason) {
  switch (reason) {
    case ReplyRefusal::kAccepted: return "accepted";
    case ReplyRefusal::kNotAServer: return "not_a_server";
    case ReplyRefusal::kCustomerSide: return "customer_side";
    case ReplyRefusal::kIngressUnknown: return "ingress_unknown";
  }
  return "";
}

ReplyRefusal Relay::CheckReplySource(const UdpAddr& from, bool isV6, size_t* serverIndex) {
  // An IPv4 address and its IPv4-mapped form are the same sender; the
  // zone a link-local sender arrives with and the port play no part.
  const IPAddr sender = from.IP.WithoutZone().Unmap();
  const std::vector<UdpAddr>& servers = isV6 ? serverAddrsV6_ : serverAddrsV4_;
  std::optional<size_t> match;
  for (size_t i = 0; i < servers.size() && !match; ++i)
    if (!servers[i].IP.IsMulticast() && sender == servers[i].IP.WithoutZone().Unmap()) match = i;
  for (size_t i = 0; i < servers.size() && !match; ++i)
    // No reply ever comes from a multicast address (RFC 8415 section
    // 7.1): any unicast server on the upstream side may answer for it.
    if (isV6 && servers[i].IP.IsMulticast() && sender.IsValid() && !sender.IsMulticast() && !sender.IsUnspecified())
      match = i;
  if (!match) return ReplyRefusal::kNotAServer;

  // The kernel's reverse-path filter is no substitute: it is often loose
  // or off, and never applies to IPv6.
  auto stack = kernel_.LinkStackView(from.InterfaceIndex);
  if (!stack || stack->empty()) {
    auto event = log::AtWarn(limits_);
    if (!stack) event.Err(stack.error());
    event.Str("from", from.IP.String())
        .Int("ifindex", from.InterfaceIndex)
        .Msg("Refused server reply: its interface is unknown");
    return ReplyRefusal::kIngressUnknown;
  }
  for (const std::string& link : *stack) {
    for (const std::string& downstream : config_.DownstreamInterfaces) {
      if (link != downstream) continue;
      log::AtWarn(limits_)
          .Str("from", from.IP.String())
          .Str("interface", stack->front())
          .Msg("Refused server reply from the customer side");
      return ReplyRefusal::kCustomerSide;
    }
  }
  if (serverIndex) *serverIndex = *match;
  return ReplyRefusal::kAccepted;
}

std::optional<size_t> Relay::AcceptReply(const UdpAddr& from, metrics::Family family) {
  size_t server = 0;
  switch (CheckReplySource(from, family == metrics::Family::kIPv6, &server)) {
    case ReplyRefusal::kAccepted:
      counters_.RepliesReceived(family, server).Add();
      return server;
    case ReplyRefusal::kNotAServer:
      counters_.RepliesDropped(family, metrics::ReplyDropped::kSender).Add();
      return std::nullopt;
    case ReplyRefusal::kCustomerSide:
    case ReplyRefusal::kIngressUnknown:
      break;
  }
  counters_.RepliesDropped(family, metrics::ReplyDropped::kIngress).Add();
  return std::nullopt;
}

}  // namespace tallowgate::relay
