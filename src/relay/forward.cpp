// Client messages on their way to the servers: queued as the client paths
// relay them, sent together once per turn of the loop.
#include "log/log.h"
#include "relay/relay.h"

namespace tallowgate::relay {

void Relay::ForwardToServers(std::vector<uint8_t>&& message, metrics::Family family, const packet::VlanTag& tag,
                             std::string&& debugVlan, const IPAddr& addr) {
  auto& pending = family == metrics::Family::kIPv6 ? forwardsV6_ : forwardsV4_;
  Forward& forward = pending.emplace_back();
  forward.Message = std::move(message);
  forward.Tag = tag;
  if (!debugVlan.empty()) {
    forward.DebugVlan = std::move(debugVlan);
    forward.DebugAddr = addr.String();
  }
}

void Relay::SendForwards(const ForwardFailure& onFailure) {
  SendForwards(metrics::Family::kIPv4, forwardsV4_, onFailure);
  SendForwards(metrics::Family::kIPv6, forwardsV6_, onFailure);
}

void Relay::SendForwards(metrics::Family family, std::vector<Forward>& pending, const ForwardFailure& onFailure) {
  if (pending.empty()) return;
  const bool v6 = family == metrics::Family::kIPv6;
  const std::vector<UdpAddr>& servers = v6 ? serverAddrsV6_ : serverAddrsV4_;
  DatagramSender& sender = v6 ? serverV6_.Sender : serverV4_.Sender;

  // Per message: whether any server took it, else the last server's error.
  std::vector<std::optional<Error>>& failed = forwardFailed_;
  std::vector<bool>& taken = forwardTaken_;
  failed.assign(pending.size(), std::nullopt);
  taken.assign(pending.size(), false);
  for (size_t i = 0; i < servers.size(); ++i) {
    outgoing_.clear();
    for (const Forward& forward : pending) outgoing_.push_back({forward.Message, {}});
    sender.SendBatch(outgoing_, servers[i]);
    uint64_t relayed = 0;
    for (size_t k = 0; k < pending.size(); ++k) {
      if (outgoing_[k].Sent) {
        ++relayed;
        taken[k] = true;
        continue;
      }
      counters_.SendErrors(family, i).Add();
      // With one server the failure is the message's (onFailure reports it
      // with the message's VLAN); with several, it is this server's alone.
      if (servers.size() > 1)
        log::AtWarn(limits_)
            .Err(outgoing_[k].Sent.error())
            .Str("server", servers[i].IP.String())
            .Str("vlan", pending[k].Tag.String())
            .Msg("Failed to forward to server");
      failed[k] = outgoing_[k].Sent.error();
    }
    counters_.Relayed(family, i).Add(relayed);
  }
  for (size_t k = 0; k < pending.size(); ++k) {
    const Forward& forward = pending[k];
    if (taken[k]) {
      if (!forward.DebugVlan.empty())
        log::AtDebug()
            .Str("vlan", forward.DebugVlan)
            .Str(v6 ? "link_addr" : "giaddr", forward.DebugAddr)
            .Msg(v6 ? "Forwarded DHCPv6 to server" : "Forwarded DHCPv4 to server");
      continue;
    }
    counters_.NotRelayedFrames(family, metrics::NotRelayed::kSendFailed).Add();
    onFailure(forward.Tag, failed[k]->Wrap("forwarding to server"));
  }
  for (Forward& forward : pending) messageBuffers_.GiveBack(std::move(forward.Message));
  pending.clear();
}

}  // namespace tallowgate::relay
