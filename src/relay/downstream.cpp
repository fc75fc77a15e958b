#include "base/hwaddr.h"
#include "base/quote.h"
#include "log/log.h"
#include "packet/vlan.h"
#include "relay/relay.h"

namespace tallowgate::relay {

Result<std::string> relay::getDownstreamIfaceForVlan(std::string_view vlanIfaceName) {
  return kernel->GetRootParentInterface(vlanIfaceName);
}

std::string relay::chooseDownstreamIface(const std::string& named, const std::string& customerIface,
                                         const std::string& vlanText) {
  if (!named.empty()) return named;
  // Legacy circuit-ID forms name no downstream interface: the customer's
  // link was created on it, so its root is the interface.
  if (auto root = getDownstreamIfaceForVlan(customerIface)) return *root;
  const std::string& fallback = cfg.DownstreamInterfaces.front();
  log::Debug()
      .Str("vlan", vlanText)
      .Str("fallback", fallback)
      .Msg("Legacy format and VLAN not found, using first downstream interface");
  return fallback;
}

bool relay::acceptDownstreamIface(const std::string& iface, const std::string& vlanText) {
  // A circuit ID is the server's echo of what this relay wrote, but the
  // server (or whoever speaks as it) may echo anything: a name outside
  // the list must not lead to links and routes on, say, the uplink.
  for (const std::string& name : cfg.DownstreamInterfaces)
    if (name == iface) return true;
  log::Warn(limits)
      .Str("vlan", vlanText)
      .Str("interface", iface)
      .Msg("Reply names an interface that is not a downstream interface, dropped");
  return false;
}

bool relay::customerLinksBelongTo(const packet::VlanTag& tag, const std::string& iface) {
  const std::string outer = packet::InterfaceName({tag.Outer, 0});
  const std::string inner = packet::InterfaceName(tag);
  const auto owned = [&](const std::string& link, const std::string& expected) {
    auto parent = kernel->ParentOf(link);
    if (!parent) {
      log::Error(limits).Err(parent.error()).Str("link", link).Msg("Failed to look up customer link");
      return false;
    }
    if (!*parent || **parent == expected) return true;
    log::Error(limits)
        .Str("link", link)
        .Str("parent", **parent)
        .Str("interface", iface)
        .Msg("Customer link sits on another interface, nothing routed through it");
    return false;
  };
  if (!owned(outer, iface)) return false;
  return tag.IsSingleTag() || owned(inner, outer);
}

Status relay::sendReplyFrame(const std::string& iface, std::span<const uint8_t> frame) {
  auto it = capturesByName.find(iface);
  if (it == capturesByName.end()) return Fail("no capture for downstream interface " + Quote(iface));
  if (auto st = it->second->SendPacket(frame); !st) return Fail(st.error().Wrap("sending reply on " + iface));
  return {};
}

}  // namespace tallowgate::relay
