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

ReplyRefusal Relay::CheckReplySource(const UdpAddr& from, bool isV6) {
  // An IPv4 address and its IPv4-mapped form are the same sender; the
  // zone a link-local sender arrives with and the port play no part.
  const IPAddr sender = from.IP.WithoutZone().Unmap();
  const IPAddr& server = isV6 ? serverAddrV6_.IP : serverAddrV4_.IP;
  if (isV6 && server.IsMulticast()) {
    // No reply ever comes from a multicast address (RFC 8415 section
    // 7.1): any unicast server on the upstream side may answer.
    if (!sender.IsValid() || sender.IsMulticast() || sender.IsUnspecified()) return ReplyRefusal::kNotAServer;
  } else if (sender != server.WithoutZone().Unmap()) {
    return ReplyRefusal::kNotAServer;
  }

  // The kernel's reverse-path filter is no substitute: it is often loose
  // or off, and never applies to IPv6.
  auto stack = kernel_.LinkStack(from.InterfaceIndex);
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
  return ReplyRefusal::kAccepted;
}

}  // namespace tallowgate::relay
