#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fmt/format.h>

#include "base/quote.h"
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
  if (key == "server_ip" || key == "server_ipv6") {
    auto addr = yamlread::Address(value);
    if (!addr) return Fail(addr.error());
    (key == "server_ip" ? cfg.ServerIP : cfg.ServerIPv6) = std::move(*addr);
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
  return *mac;
}

Status Config::Validate() const {
  if (!ServerIP.IsValid()) return Fail("server_ip is required");
  if (!ServerIP.Is4()) return Fail("server_ip must be an IPv4 address");
  if (MAC.HardwareAddr.empty()) return Fail("mac is required");
  return {};
}

netlink::MtuConfig Config::MTUConfig() const {
  const auto clamp = [](uint32_t mtu) { return mtu > INT_MAX ? INT_MAX : static_cast<int>(mtu); };
  return netlink::MtuConfig{clamp(CustIfMTU), clamp(CustClientIfMTU)};
}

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
