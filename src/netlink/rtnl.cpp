/*
 * Thin client operations: each takes client.NextSeq(), builds one request, sends it with
 * Client::Exchange and reduces the answer. OneLink requires exactly one message and parses it;
 * NoData keeps only success or the error. Exchange's errors pass through unwrapped.
 */
#include "netlink/rtnl.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/quote.h"

namespace tallowgate::netlink {
namespace {

Result<Link> OneLink(Result<std::vector<Message>> answer, std::string_view what) {
  if (!answer) return std::unexpected(answer.error());
  // An empty answer becomes ErrLinkNotFound, which IsLinkNotFound accepts along with a bare
  // ENODEV.
  if (answer->empty()) return Fail(ErrLinkNotFound);
  if (answer->size() > 1) return Fail(fmt::format("{} links answer the lookup of {}", answer->size(), what));
  return ParseLinkMessage(answer->front());
}

Status NoData(Result<std::vector<Message>> answer) {
  // Any messages in the answer are discarded.
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace

bool IsLinkNotFound(const Error& err) { return err.IsBareErrno(ENODEV) || err.Is(ErrLinkNotFound); }

Result<Link> GetLinkByName(Client& client, std::string_view name) {
  return OneLink(client.Exchange(GetLinkByNameRequest(client.NextSeq(), name)), Quote(name));
}

Result<Link> GetLinkByIndex(Client& client, int index) {
  return OneLink(client.Exchange(GetLinkByIndexRequest(client.NextSeq(), index)), fmt::format("index {}", index));
}

Status CreateVlanLink(Client& client, int parentIndex, std::string_view name, uint16_t vlanId, int mtu,
                      uint16_t protocol) {
  return NoData(client.Exchange(NewVlanRequest(client.NextSeq(), parentIndex, name, vlanId, mtu, protocol)));
}

Status SetLinkUp(Client& client, int index) {
  return NoData(client.Exchange(LinkUpRequest(client.NextSeq(), index)));
}

Status ReplaceRoute(Client& client, const RouteSpec& route) {
  auto request = ReplaceRouteRequest(client.NextSeq(), route);
  // A route that fails CheckRoute returns here, before anything is sent; its sequence number is
  // still used up.
  if (!request) return std::unexpected(request.error());
  return NoData(client.Exchange(*request));
}

}  // namespace tallowgate::netlink
