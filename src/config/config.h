// The configuration file: its record, reading and validation.
//
// One YAML file, read at start-up (and again on SIGHUP, where only Debug is
// used). Parse returns a complete, validated record or an error; nothing is
// logged here. The record is immutable afterwards and read without locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hwaddr.h"
#include "base/ipaddr.h"
#include "config/debug.h"
#include "config/errors.h"
#include "config/vlanspec.h"
#include "netlink/mtu.h"

namespace tallowgate::config {

inline constexpr uint32_t DefaultMTU = 1500;
inline constexpr uint16_t DefaultHTTPPort = 80;
// All_DHCP_Relay_Agents_and_Servers (RFC 8415 section 7.1).
const IPAddr& DHCPv6AllServers();

struct MACAddress {
  tallowgate::HardwareAddr HardwareAddr;  // 6 bytes; empty when not given
  // Lower-case hex pairs joined by ":"; empty for an empty address.
  std::string String() const;
};

// At most this many addresses in "server_ip" and in "server_ipv6".
inline constexpr size_t MaxServers = 8;

// An address and port to listen on, as "metrics_listen" gives it.
struct ListenAddress {
  IPAddr IP;  // IPv4 or IPv6, without zone
  uint16_t Port = 0;
  // "127.0.0.1:9267" or "[::1]:9267".
  std::string String() const;
};

// "127.0.0.1:9267" or "[::1]:9267": an IP address (IPv6 in brackets, no
// zone) and a port from 1 to 65535; nothing else, so the text handed to the
// HTTP server is always one it reads as a single plain listener. Errors
// give the reason alone ("expected address:port", ...).
Result<ListenAddress> ParseListenAddress(std::string_view text);

struct Config {
  // "server_ip": one IPv4 address, or a sequence of 1 to MaxServers
  // distinct ones; every client message goes to each. Required.
  std::vector<IPAddr> ServerIPs;
  // "server_ipv6": one address (any family, as before), or a sequence of
  // 1 to MaxServers distinct IPv6 addresses. Absent: ff02::1:2.
  std::vector<IPAddr> ServerIPv6s{DHCPv6AllServers()};
  MACAddress MAC;                            // "mac": required, 6 bytes
  std::map<std::string, VlanSpec> GiaddrMap;    // "giaddr_map": giaddr text -> VLANs
  std::map<std::string, VlanSpec> GiaddrMapV6;  // "giaddr_map_v6"
  std::vector<std::string> DownstreamInterfaces;  // "downstream_interfaces", in order
  uint32_t CustIfMTU = DefaultMTU;           // "cust_if_mtu": custs.O
  uint32_t CustClientIfMTU = DefaultMTU;     // "cust_client_if_mtu": custs.O.I
  uint16_t HTTPServerPort = DefaultHTTPPort; // "http_server_port": accepted, unused
  std::string SiteID;                        // "site_id": first segment of circuit IDs
  DebugConfig Debug;                         // "debug"
  // "metrics_listen": where the counters are served; absent serves nothing.
  std::optional<ListenAddress> MetricsListen;

  // In this order, the first failure wins:
  //   "server_ip is required"              (absent, or an empty sequence)
  //   "server_ip lists %d addresses, at most 8 are allowed"
  //   "server_ip must be an IPv4 address"  (any element)
  //   "server_ip lists %s twice"
  //   "server_ipv6 is required"            (an empty sequence)
  //   the three server_ip texts for a server_ipv6 sequence of several,
  //   with "server_ipv6" and "IPv6"; a single server_ipv6 is not checked,
  //   as it never was
  //   "mac is required"
  //   "site_id %q must not contain \"/\""
  //   "downstream_interfaces lists %q twice"
  Status Validate() const;

  // Customer VLAN -> IPv4 giaddr over GiaddrMap. Fails with
  //   invalid giaddr %q: <reason>, giaddr %q must be IPv4,
  //   expanding VLANs for %s: <reason>, or an OverlappingVlanError.
  // The giaddrs are walked in the map's (text) order.
  Result<GiaddrTable> GiaddrIndex() const;
  // Customer VLAN -> IPv6 giaddr over GiaddrMapV6; "invalid giaddr_v6 %q",
  // "giaddr_v6 %q must be IPv6", OverlappingVlanV6Error.
  Result<GiaddrTable> GiaddrIndexV6() const;

  // The MTUs for the customer links. A value above INT_MAX becomes INT_MAX,
  // which the kernel refuses, rather than wrapping to "kernel default".
  netlink::MTUConfig CustomerLinkMTUs() const;
};

// Reads the whole file, then Parse. "reading config file: %w".
Result<Config> LoadFromFile(const std::string& path);

// Defaults, then the first YAML document of data, then Validate. Reading
// failures come back as "parsing YAML: %w"; Validate's unwrapped.
Result<Config> Parse(std::string_view data);

}  // namespace tallowgate::config
