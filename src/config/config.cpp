#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fmt/format.h>

#include "base/quote.h"
#include "base/vlan_protocol.h"
#include "config/hooks.h"
#include "config/yaml_read.h"

namespace tallowgate::config {
namespace {

// Decodes a giaddr table: giaddr text -> VlanSpec, a null vlanSpec serving no VLAN.
Status DecodeGiaddrMap(const YAML::Node& node, std::map<std::string, VlanSpec>& out) {
  return yamlread::ForEachPair(node, "a giaddr table", [&](const std::string& giaddr, const YAML::Node& value) -> Status {
    VlanSpec vlanSpec;
    if (!value.IsNull()) {
      auto decoded = DecodeVlanSpec(value);
      if (!decoded) return Fail(decoded.error());
      vlanSpec = std::move(*decoded);
    }
    out[giaddr] = std::move(vlanSpec);
    return {};
  });
}

// "server_ip", "server_ipv6": one address, or a sequence of them; *listed
// says which. An empty text alone ("") is read as no value: the key keeps
// its default. Counts, families and repeats are Validate's to judge, so that
// its texts reach the operator unwrapped.
Status DecodeServers(const YAML::Node& node, std::vector<IPAddr>& out, bool* listed) {
  std::vector<IPAddr> servers;
  if (node.IsSequence()) {
    for (const YAML::Node& element : node) {
      auto addr = yamlread::Address(element);
      if (!addr) return Fail(addr.error());
      servers.push_back(std::move(*addr));
    }
  } else {
    auto addr = yamlread::Address(node);
    if (!addr) return Fail(addr.error());
    if (!addr->IsValid()) return {};
    servers.push_back(std::move(*addr));
  }
  out = std::move(servers);
  if (listed) *listed = node.IsSequence();
  return {};
}

// "metrics_listen": "invalid metrics_listen %q: %w"; the empty text serves
// nothing, like an absent key.
Status DecodeListen(const YAML::Node& node, std::optional<ListenAddress>& out) {
  auto text = yamlread::Text(node);
  if (!text) return Fail(text.error());
  if (text->empty()) return {};
  auto listen = ParseListenAddress(*text);
  if (!listen) return Fail(listen.error().Wrap(fmt::format("invalid metrics_listen {}", Quote(*text))));
  out = *listen;
  return {};
}

// A server list of any family: how many, which family, no repeats.
Status CheckServerList(const std::vector<IPAddr>& servers, std::string_view key, bool (IPAddr::*isFamily)() const,
                       std::string_view family) {
  if (servers.size() > MaxServers)
    return Fail(fmt::format("{} lists {} addresses, at most {} are allowed", key, servers.size(), MaxServers));
  for (const IPAddr& server : servers)
    if (!(server.*isFamily)()) return Fail(fmt::format("{} must be an {} address", key, family));
  for (size_t i = 0; i < servers.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      // A zone takes no part in sending, so it makes no second server.
      if (servers[i].WithoutZone() == servers[j].WithoutZone())
        return Fail(fmt::format("{} lists {} twice", key, servers[i].WithoutZone().String()));
  return {};
}

// "outer_vlan_protocol": "802.1Q" or "802.1ad", spelled exactly so.
Status DecodeVlanProtocol(const YAML::Node& node, std::optional<uint16_t>& out) {
  auto text = yamlread::Text(node);
  if (!text) return Fail(text.error());
  auto protocol = ParseVlanProtocol(*text);
  if (!protocol)
    return Fail(fmt::format("invalid outer_vlan_protocol {}: expected \"802.1Q\" or \"802.1ad\"", Quote(*text)));
  out = *protocol;
  return {};
}

template <typename T>
Status DecodeUnsigned(const YAML::Node& node, int bits, T& out) {
  auto v = yamlread::Unsigned(node, bits);
  if (!v) return Fail(v.error());
  out = static_cast<T>(*v);
  return {};
}

// One top-level key. Keys the record does not know are ignored.
Status DecodeField(const std::string& key, const YAML::Node& value, Config& cfg) {
  if (value.IsNull()) return {};  // null keeps the default; no hook runs
  if (key == "server_ip") {
    return DecodeServers(value, cfg.ServerIPs, nullptr);
  } else if (key == "server_ipv6") {
    return DecodeServers(value, cfg.ServerIPv6s, &cfg.ServerIPv6sListed);
  } else if (key == "mac") {
    auto mac = DecodeMAC(value);
    if (!mac) return Fail(mac.error());
    cfg.MAC.HardwareAddr = std::move(*mac);
  } else if (key == "giaddr_map") {
    return DecodeGiaddrMap(value, cfg.GiaddrMap);
  } else if (key == "giaddr_map_v6") {
    return DecodeGiaddrMap(value, cfg.GiaddrMapV6);
  } else if (key == "downstream_interfaces") {
    auto list = yamlread::TextList(value);
    if (!list) return Fail(list.error());
    cfg.DownstreamInterfaces = std::move(*list);
  } else if (key == "cust_if_mtu") {
    return DecodeUnsigned(value, 32, cfg.CustIfMTU);
  } else if (key == "cust_client_if_mtu") {
    return DecodeUnsigned(value, 32, cfg.CustClientIfMTU);
  } else if (key == "outer_vlan_protocol") {
    return DecodeVlanProtocol(value, cfg.OuterVlanProtocol);
  } else if (key == "http_server_port") {
    return DecodeUnsigned(value, 16, cfg.HTTPServerPort);
  } else if (key == "site_id") {
    auto text = yamlread::Text(value);
    if (!text) return Fail(text.error());
    cfg.SiteID = std::move(*text);
  } else if (key == "debug") {
    auto debug = DecodeDebug(value);
    if (!debug) return Fail(debug.error());
    cfg.Debug = std::move(*debug);
  } else if (key == "metrics_listen") {
    return DecodeListen(value, cfg.MetricsListen);
  } else if (key == "routes") {
    auto routes = DecodeRoutes(value);
    if (!routes) return Fail(routes.error());
    cfg.Routes = std::move(*routes);
  }
  return {};
}

Status Decode(std::string_view data, Config& cfg) {
  auto doc = yamlread::LoadFirstDocument(data);
  if (!doc) return Fail(doc.error());
  if (doc->IsNull()) return {};  // no document, or an empty one
  try {
    return yamlread::ForEachPair(*doc, "the configuration", [&](const std::string& key, const YAML::Node& value) {
      return DecodeField(key, value, cfg);
    });
  } catch (const YAML::Exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace

const IPAddr& DHCPv6AllServers() {
  static const IPAddr addr = *IPAddr::Parse("ff02::1:2");
  return addr;
}

std::string MACAddress::String() const { return MacString(HardwareAddr); }

Result<HardwareAddr> DecodeMAC(const YAML::Node& node) {
  auto text = yamlread::Text(node);
  if (!text) return Fail(text.error());
  auto mac = ParseMAC(*text);
  if (!mac) return Fail(mac.error().Wrap(fmt::format("invalid MAC address {}", Quote(*text))));
  // The address is the Ethernet source of every reply frame: an 8-byte
  // (EUI-64) or 20-byte (InfiniBand) address reads as a hardware address
  // but can never head an Ethernet frame.
  if (mac->size() != 6)
    return Fail(Error(fmt::format("an Ethernet address has 6 bytes, not {}", mac->size()))
                    .Wrap(fmt::format("invalid MAC address {}", Quote(*text))));
  return *mac;
}

std::string ListenAddress::String() const {
  if (IP.Is6()) return fmt::format("[{}]:{}", IP.String(), Port);
  return fmt::format("{}:{}", IP.String(), Port);
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":")
      return Fail("expected [IPv6 address]:port");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return Fail("expected address:port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.find(':') != std::string_view::npos) {
      auto unbracketed = IPAddr::Parse(text.substr(0, text.rfind(':')));
      if (unbracketed && unbracketed->Is6()) return Fail("an IPv6 address must be written in brackets");
    }
  }
  auto ip = IPAddr::Parse(host);
  if (!ip) return Fail(ip.error());
  if (!ip->Zone().empty()) return Fail("an address with a zone is not supported");
  if (text.starts_with('[') != ip->Is6()) return Fail("only an IPv6 address is written in brackets");
  unsigned value = 0;
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') ok = false;
    else value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || value == 0 || value > 65535) return Fail(fmt::format("port {} is not a number from 1 to 65535", Quote(port)));
  return ListenAddress{*ip, static_cast<uint16_t>(value)};
}

Status Config::Validate() const {
  // A list of one empty address reads as no address: "required".
  if (ServerIPs.empty() || (ServerIPs.size() == 1 && !ServerIPs[0].IsValid())) return Fail("server_ip is required");
  if (Status st = CheckServerList(ServerIPs, "server_ip", &IPAddr::Is4, "IPv4"); !st) return st;
  if (ServerIPv6s.empty()) return Fail("server_ipv6 is required");
  // A list (even of one) holds IPv6 addresses only; an address written
  // alone may be of either family, so that existing files still load.
  if (ServerIPv6sListed || ServerIPv6s.size() > 1)
    if (Status st = CheckServerList(ServerIPv6s, "server_ipv6", &IPAddr::Is6, "IPv6"); !st) return st;
  if (MAC.HardwareAddr.empty()) return Fail("mac is required");
  // The return path splits the echoed circuit ID at "/": a site ID holding
  // one would make every reply unreadable.
  if (SiteID.find('/') != std::string::npos)
    return Fail(fmt::format("site_id {} must not contain \"/\"", Quote(SiteID)));
  // Each listed interface gets a capture; one listed twice would relay
  // every frame twice.
  for (size_t i = 0; i < DownstreamInterfaces.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (DownstreamInterfaces[i] == DownstreamInterfaces[j])
        return Fail(fmt::format("downstream_interfaces lists {} twice", Quote(DownstreamInterfaces[i])));
  return Routes.Validate();
}

netlink::MTUConfig Config::CustomerLinkMTUs() const {
  const auto clamp = [](uint32_t mtu) { return mtu > INT_MAX ? INT_MAX : static_cast<int>(mtu); };
  return netlink::MTUConfig{clamp(CustIfMTU), clamp(CustClientIfMTU)};
}

uint16_t Config::OuterTagEtherType() const { return OuterVlanProtocol.value_or(kEtherTypeDot1Q); }

Result<Config> Parse(std::string_view data) {
  Config cfg;
  if (Status st = Decode(data, cfg); !st) return Fail(st.error().Wrap("parsing YAML"));
  if (Status st = cfg.Validate(); !st) return Fail(st.error());
  return cfg;
}

Result<Config> LoadFromFile(const std::string& path) {
  const auto fail = [&](const char* op) {
    const int err = errno;
    return Fail(Error::FromErrno(err, fmt::format("{} {}: {}", op, path, std::strerror(err))).Wrap("reading config file"));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open");
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto r = fail("read");
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Parse(data);
}

}  // namespace tallowgate::config
