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
#include "config/routes.h"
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

// Settings that are read and checked but change nothing, so that files
// written with them still load (README and tallowgate.yaml(5) list them too):
//   http_server_port  (HTTPServerPort) the relay serves no HTTP on it; the
//                     counters are served on metrics_listen
//   debug.categories  (StructuredDebugConfig::Categories) events carry no
//                     category, so the level alone decides what is written
struct Config {
  // "server_ip": one IPv4 address, or a sequence of 1 to MaxServers
  // distinct ones; every client message goes to each. Required.
  std::vector<IPAddr> ServerIPs;
  // "server_ipv6": one address (of either family, so that existing files
  // still load), or a sequence of 1 to MaxServers distinct IPv6 addresses.
  // Absent, null or "": ff02::1:2.
  std::vector<IPAddr> ServerIPv6s{DHCPv6AllServers()};
  // "server_ipv6" was written as a sequence (of any length).
  bool ServerIPv6sListed = false;
  MACAddress MAC;                            // "mac": required, 6 bytes
  std::map<std::string, VlanSpec> GiaddrMap;    // "giaddr_map": giaddr text -> VLANs
  std::map<std::string, VlanSpec> GiaddrMapV6;  // "giaddr_map_v6"
  std::vector<std::string> DownstreamInterfaces;  // "downstream_interfaces", in order
  uint32_t CustIfMTU = DefaultMTU;           // "cust_if_mtu": custs.O
  uint32_t CustClientIfMTU = DefaultMTU;     // "cust_client_if_mtu": custs.O.I
  // "outer_vlan_protocol": the EtherType of the customers' outer (service)
  // tag, kEtherTypeDot1Q ("802.1Q") or kEtherTypeDot1AD ("802.1ad"), for
  // reply frames and custs.O. Not set (absent or null): 802.1Q, and an
  // existing custs.O is used whatever its protocol.
  std::optional<uint16_t> OuterVlanProtocol;
  uint16_t HTTPServerPort = DefaultHTTPPort; // "http_server_port": without effect (above)
  std::string SiteID;                        // "site_id": first segment of circuit IDs
  DebugConfig Debug;                         // "debug"
  // "metrics_listen": where the counters are served; absent serves nothing.
  std::optional<ListenAddress> MetricsListen;
  // "routes": the relay's routes (absent: protocol 3, never removed, not
  // recorded).
  RoutesConfig Routes;

  // Checked in this order, the first failure winning: server_ip present
  // (an empty sequence counts as absent), at most 8 of them, each IPv4, none
  // twice; server_ipv6 not an empty sequence and, when written as a
  // sequence (even of one) or holding several, the same three rules with
  // IPv6 (an address written alone is not checked, so that existing files
  // still load); mac
  // present; site_id free of "/", which would split the circuit ID; no
  // downstream interface listed twice; then RoutesConfig::Validate.
  // Nothing else is checked here.
  Status Validate() const;

  // Customer VLAN -> IPv4 giaddr over GiaddrMap. A giaddr that does not
  // read or is not IPv4, or a VLAN set that does not expand, fails naming
  // the giaddr; a VLAN under two giaddrs is an OverlappingVlanError (a
  // record, so that callers can tell it apart). The giaddrs are walked in
  // the map's (text) order, so the report names the same pair every time.
  Result<GiaddrTable> GiaddrIndex() const;
  // Customer VLAN -> IPv6 giaddr over GiaddrMapV6, as GiaddrIndex with IPv6
  // giaddrs and OverlappingVlanV6Error.
  Result<GiaddrTable> GiaddrIndexV6() const;

  // The MTUs for the customer links. A value above INT_MAX becomes INT_MAX,
  // which the kernel refuses, rather than wrapping to "kernel default".
  netlink::MTUConfig CustomerLinkMTUs() const;

  // The outer tag's EtherType in use: OuterVlanProtocol, else 802.1Q.
  uint16_t OuterTagEtherType() const;
};

// Reads the whole file, then Parse; a file that cannot be read fails with
// the system's reason.
Result<Config> LoadFromFile(const std::string& path);

// Defaults, then the first YAML document of data, then Validate. A document
// that does not decode fails with its line and column where yaml-cpp gives
// them; Validate's failures come back as they are.
Result<Config> Parse(std::string_view data);

}  // namespace tallowgate::config
