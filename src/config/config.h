// The configuration file: its record, reading and validation.
//
// One YAML file, read at start-up (and again on SIGHUP, where only Debug is
// used). Parse returns a complete, validated record or an error; nothing is
// logged here. The record is immutable afterwards and read without locks.
#pragma once

#include <cstdint>
#include <map>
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
  tallowgate::HardwareAddr HardwareAddr;  // 6, 8 or 20 bytes; empty when not given
  // Lower-case hex pairs joined by ":"; empty for an empty address.
  std::string String() const;
};

struct Config {
  IPAddr ServerIP;                           // "server_ip": required, IPv4
  IPAddr ServerIPv6 = DHCPv6AllServers();    // "server_ipv6": any family, or absent
  MACAddress MAC;                            // "mac": required
  std::map<std::string, VlanSpec> GiaddrMap;    // "giaddr_map": giaddr text -> VLANs
  std::map<std::string, VlanSpec> GiaddrMapV6;  // "giaddr_map_v6"
  std::vector<std::string> DownstreamInterfaces;  // "downstream_interfaces", in order
  uint32_t CustIfMTU = DefaultMTU;           // "cust_if_mtu": custs.O
  uint32_t CustClientIfMTU = DefaultMTU;     // "cust_client_if_mtu": custs.O.I
  uint16_t HTTPServerPort = DefaultHTTPPort; // "http_server_port": accepted, unused
  std::string SiteID;                        // "site_id": first segment of circuit IDs
  DebugConfig Debug;                         // "debug"

  // "server_ip is required", "server_ip must be an IPv4 address",
  // "mac is required", in that order; nothing else is checked here.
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
  netlink::MtuConfig MTUConfig() const;
};

// Reads the whole file, then Parse. "reading config file: %w".
Result<Config> LoadFromFile(const std::string& path);

// Defaults, then the first YAML document of data, then Validate. Reading
// failures come back as "parsing YAML: %w"; Validate's unwrapped.
Result<Config> Parse(std::string_view data);

}  // namespace tallowgate::config
