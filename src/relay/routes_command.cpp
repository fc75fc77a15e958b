/*
 * Lists the routes held in the relay's route state file and marks each one the kernel holds right
 * now. ListRoutesCommand loads the configuration and opens the state file. Through one netlink
 * client it then dumps the kernel's routes of the configured protocol and the link index-to-name
 * map. ListRoutes joins records to kernel routes by prefix key and link name, and
 * FormatRoutesTable or FormatRoutesJSON renders the result. The overload without a client opens
 * its own socket and reads the system clock.
 */
#include "relay/routes_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <ostream>
#include <set>

#include "base/customer_link.h"
#include "config/config.h"
#include "log/output.h"
#include "netlink/client.h"
#include "netlink/requests.h"
#include "relay/route_state_file.h"

namespace tallowgate::relay {
namespace {

// Works on copies, so the record keeps its prefix as stored; only the key is built from the
// normalized prefix and length.
RouteKey RecordKey(const RouteRecord& record) {
  IPAddr prefix = record.Prefix;
  int prefixLen = record.PrefixLen;
  NormalizeRoutePrefix(prefix, prefixLen);
  return RouteKey::Of(prefix, prefixLen);
}

std::string PrefixText(const RouteRecord& record) {
  return fmt::format("{}/{}", record.Prefix.WithoutZone().String(), record.PrefixLen);
}

std::string LinkText(const RouteRecord& record) { return CustomerLinkName(record.Tag.Outer, record.Tag.Inner); }

// Worked example: 3723 seconds gives h=1, m=2, s=3 and prints "1h02m03s"; 65 prints "1m05s"; zero
// or less prints "expired".
std::string TimeLeft(const std::optional<int64_t>& seconds) {
  if (!seconds) return "never";
  if (*seconds <= 0) return "expired";
  const int64_t h = *seconds / 3600, m = *seconds / 60 % 60, s = *seconds % 60;
  if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m > 0) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

// Index -> name of every link, from one link dump.
Result<std::map<int, std::string>> LinkNames(netlink::Client& client) {
  // Messages that do not parse as links are skipped; if an index repeats, the later name wins.
  auto answer = client.Exchange(netlink::DumpLinksRequest(client.NextSeq()));
  if (!answer) return Fail(answer.error().Wrap("dumping links"));
  std::map<int, std::string> names;
  for (const netlink::Message& message : *answer)
    if (auto link = netlink::ParseLinkMessage(message)) names[link->Index] = link->Name;
  return names;
}

}  // namespace

std::vector<RouteListing> ListRoutes(const std::vector<RouteRecord>& records,
                                     const std::vector<netlink::KernelRoute>& kernelRoutes,
                                     const std::map<int, std::string>& linkNames, int64_t now) {
  // A multimap, because several kernel routes can share one prefix through different links. Its
  // values point into linkNames, which outlives this call. An unknown output index maps to an
  // empty name, which matches only an empty link text.
  std::multimap<RouteKey, const std::string*> kernel;
  static const std::string kNoName;
  for (const netlink::KernelRoute& route : kernelRoutes) {
    auto name = linkNames.find(route.OutputIndex);
    kernel.emplace(RouteKey::Of(route.Prefix, route.PrefixLen), name == linkNames.end() ? &kNoName : &name->second);
  }
  std::vector<RouteListing> out;
  out.reserve(records.size());
  for (const RouteRecord& record : records) {
    RouteListing listing{record, std::nullopt, false};
    // A deadline already past clamps to 0, which TimeLeft shows as "expired".
    if (record.Deadline) listing.ExpiresIn = std::max<int64_t>(*record.Deadline - now, 0);
    const std::string link = LinkText(record);
    auto [first, last] = kernel.equal_range(RecordKey(record));
    // The record counts as in the kernel if any route under the same key leaves through the link
    // named like the record's customer link.
    for (auto it = first; it != last; ++it) listing.InKernel = listing.InKernel || *it->second == link;
    out.push_back(std::move(listing));
  }
  return out;
}

std::string FormatRoutesTable(const std::vector<RouteListing>& routes) {
  std::vector<std::array<std::string, 7>> rows;
  rows.push_back({"PREFIX", "LINK", "INTERFACE", "VLAN", "GATEWAY", "EXPIRES", "KERNEL"});
  for (const RouteListing& route : routes) {
    const RouteRecord& r = route.Record;
    rows.push_back({PrefixText(r), LinkText(r), r.Interface, r.Tag.String(),
                    r.Gateway ? r.Gateway->String() : "-", TimeLeft(route.ExpiresIn), route.InKernel ? "yes" : "no"});
  }
  // Widths include the header row, so headers never overflow their column.
  std::array<size_t, 7> widths{};
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads every column but the last to its width plus two spaces, so lines carry no trailing
      // blanks. For example, "eth1" in a column 6 wide is followed by 4 spaces.
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string FormatRoutesJSON(const std::vector<RouteListing>& routes) {
  std::string out = "[";
  for (size_t i = 0; i < routes.size(); ++i) {
    const RouteRecord& r = routes[i].Record;
    // Every field the lambda writes ends with a comma; in_kernel comes last and closes the object
    // instead.
    out += i == 0 ? "\n  {" : ",\n  {";
    const auto field = [&](std::string_view name, std::string_view text) {
      out += fmt::format("\"{}\":", name);
      log::AppendJSONString(out, text);
      out += ',';
    };
    field("prefix", PrefixText(r));
    field("link", LinkText(r));
    field("interface", r.Interface);
    field("vlan", r.Tag.String());
    if (r.Gateway)
      field("gateway", r.Gateway->String());
    else
      out += "\"gateway\":null,";
    out += routes[i].ExpiresIn ? fmt::format("\"expires_in\":{},", *routes[i].ExpiresIn) : "\"expires_in\":null,";
    // In fmt, "}}" is an escaped brace, so "{}}}" writes the value and then one closing brace.
    out += fmt::format("\"in_kernel\":{}}}", routes[i].InKernel ? "true" : "false");
  }
  // An empty listing gives "[]" followed by a newline.
  out += routes.empty() ? "]\n" : "\n]\n";
  return out;
}

Status ListRoutesCommand(const std::string& configFile, bool json, netlink::Client& client, int64_t now,
                         std::ostream& out, std::ostream& err) {
  auto cfg = config::LoadFromFile(configFile);
  if (!cfg) return WrapErr(cfg, "failed to load config");
  // Checked before any file or socket is opened.
  if (!cfg->Routes.StateFile)
    return Fail(fmt::format("{} sets no routes.state_file: the relay records no routes", configFile));
  auto opened = RouteStateFile::Open(*cfg->Routes.StateFile);
  if (!opened) return Fail(opened.error());
  const LoadedRoutes& loaded = opened->second;
  // Damaged records only warn; the listing still goes on.
  if (loaded.Skipped > 0)
    err << fmt::format("{} damaged route record{} skipped in {}\n", loaded.Skipped, loaded.Skipped == 1 ? "" : "s",
                       *cfg->Routes.StateFile);
  auto kernelRoutes = netlink::DumpRoutes(client, cfg->Routes.Protocol);
  if (!kernelRoutes) return Fail(kernelRoutes.error());
  auto names = LinkNames(client);
  if (!names) return Fail(names.error());
  const auto listing = ListRoutes(loaded.Records, *kernelRoutes, *names, now);
  out << (json ? FormatRoutesJSON(listing) : FormatRoutesTable(listing));
  return {};
}

Status ListRoutesCommand(const std::string& configFile, bool json, std::ostream& out, std::ostream& err) {
  auto client = netlink::SocketClient::Open();
  if (!client) return Fail(client.error());
  // std::time gives wall-clock seconds since the epoch, the unit record deadlines are compared in.
  return ListRoutesCommand(configFile, json, **client, static_cast<int64_t>(std::time(nullptr)), out, err);
}

}  // namespace tallowgate::relay
