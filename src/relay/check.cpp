/*
 * Produces the "check" output. Check loads the configuration and builds the giaddr indexes as
 * start-up does, and prints the summary only when both succeed. Summary writes its lines in a
 * fixed order: servers, MAC, site ID, interfaces, MTUs, outer VLAN protocol, both giaddr indexes,
 * logging, metrics and routes. WriteIndex asks the built index about every possible customer VLAN
 * and groups the hits by giaddr text. VlanRuns then folds consecutive VLANs into ranges.
 */
#include "relay/check.h"

#include <fmt/format.h>

#include <map>
#include <ostream>
#include <vector>

#include "base/vlan_protocol.h"
#include "packet/vlan.h"

namespace tallowgate::relay {
namespace {

// "custs.100, custs.200-299": the customer VLANs of one giaddr, rising,
// consecutive ones joined into a run.
std::string VlanRuns(const std::vector<config::CustomerVlan>& vlans) {
  std::vector<std::string> runs;
  for (size_t i = 0; i < vlans.size();) {
    size_t j = i;
    while (j + 1 < vlans.size() && vlans[j + 1] == vlans[j] + 1) ++j;
    runs.push_back(j == i ? fmt::format("custs.{}", vlans[i]) : fmt::format("custs.{}-{}", vlans[i], vlans[j]));
    i = j + 1;
  }
  return fmt::format("{}", fmt::join(runs, ", "));
}

// One line per giaddr, in address text order, from the built index: what
// the relay will look up, not what the file says.
void WriteIndex(std::string& out, const char* title, const config::GiaddrTable& index) {
  std::map<std::string, std::vector<config::CustomerVlan>> byGiaddr;
  // The counter is uint32_t so that v <= 0xffff can become false; a uint16_t counter would wrap to
  // 0 and never stop.
  for (uint32_t v = 0; v <= 0xffff; ++v)
    if (const IPAddr* giaddr = index.Find(static_cast<config::CustomerVlan>(v)))
      byGiaddr[giaddr->String()].push_back(static_cast<config::CustomerVlan>(v));
  // An empty index gives "IPv4 giaddrs (0 customer VLANs): none". The count comes from
  // index.Size(), not from the scan.
  out += fmt::format("{} ({} customer VLAN{}):{}\n", title, index.Size(), index.Size() == 1 ? "" : "s",
                     byGiaddr.empty() ? " none" : "");
  for (const auto& [giaddr, vlans] : byGiaddr) out += fmt::format("  {}: {}\n", giaddr, VlanRuns(vlans));
}

// "DHCPv4 server: 10.99.0.1 port 67", or the list after "servers".
void WriteServers(std::string& out, const char* family, const std::vector<IPAddr>& servers, uint16_t port) {
  std::vector<std::string> texts;
  for (const IPAddr& server : servers) texts.push_back(server.String());
  // Exactly one server gives "server" and any other count gives "servers". An empty list leaves
  // nothing between ": " and " port".
  out += fmt::format("{} server{}: {} port {}\n", family, servers.size() == 1 ? "" : "s", fmt::join(texts, ", "), port);
}

std::string OnOff(bool on) { return on ? "on" : "off"; }

// "Routes: protocol 200, removed 60 s after their lease ends, recorded in
// /var/lib/tallowgate/routes".
std::string RoutesLine(const config::RoutesConfig& routes) {
  // " (boot)" is appended when OwnProtocol() is false.
  std::string out = fmt::format("Routes: protocol {}{}", routes.Protocol, routes.OwnProtocol() ? "" : " (boot)");
  if (routes.Expire)
    out += fmt::format(", removed {} s after their lease ends or on release", routes.Grace);
  else
    out += ", never removed";
  out += routes.StateFile ? ", recorded in " + *routes.StateFile : ", not recorded";
  return out + "\n";
}

}  // namespace

std::string Summary(const config::Config& cfg, const GiaddrIndexes& indexes) {
  std::string out;
  WriteServers(out, "DHCPv4", cfg.ServerIPs, packet::DHCPv4ServerPort);
  WriteServers(out, "DHCPv6", cfg.ServerIPv6s, packet::DHCPv6ServerPort);
  out += fmt::format("Reply source MAC: {}\n", cfg.MAC.String());
  out += fmt::format("Site ID: {}\n", cfg.SiteID.empty() ? "(empty)" : cfg.SiteID);
  if (cfg.DownstreamInterfaces.empty())
    out += "Downstream interfaces: none (the relay would exit at once)\n";
  else
    out += fmt::format("Downstream interfaces: {}\n", fmt::join(cfg.DownstreamInterfaces, ", "));
  // "O" and "I" are literal letters that stand for the outer and inner ids in the link names.
  out += fmt::format("Customer link MTUs: custs.O {}, custs.O.I {}\n", cfg.CustIfMTU, cfg.CustClientIfMTU);
  out += fmt::format("Outer VLAN protocol: {}{}\n", VlanProtocolName(cfg.OuterTagEtherType()),
                     cfg.OuterVlanProtocol ? "" : " (default)");
  WriteIndex(out, "IPv4 giaddrs", indexes.V4);
  WriteIndex(out, "IPv6 giaddrs", indexes.V6);
  const log::LoggingConfig logging = cfg.Debug.ToLoggingConfig();
  out += fmt::format("Logging: filter \"{}\", {} layout, timestamps {}, file locations {}\n", logging.FilterDirectives,
                     logging.JSONOutput ? "JSON" : "console", OnOff(logging.WithTimestamps),
                     OnOff(logging.WithFileLocations));
  out += fmt::format("Metrics: {}\n", cfg.MetricsListen ? "GET /metrics on " + cfg.MetricsListen->String() : "off");
  out += RoutesLine(cfg.Routes);
  return out;
}

Status Check(const std::string& configFile, std::ostream& out) {
  auto cfg = LoadConfig(configFile);
  if (!cfg) return WrapErr(cfg, kLoadContext);
  auto indexes = BuildGiaddrIndexes(*cfg);
  // An index error is passed on as it is, while a load error gets kLoadContext added.
  if (!indexes) return Fail(indexes.error());
  // out is written only after both steps succeed, so a failed check writes nothing to it.
  out << "Configuration " << configFile << " is valid.\n" << Summary(*cfg, *indexes);
  return {};
}

}  // namespace tallowgate::relay
