// "tallowgate routes": the routes the state file holds, each with whether
// the kernel holds it now, for an operator. Reads the configuration, the
// state file and the kernel's routes; changes nothing, needs no privilege
// beyond reading the state file (a netlink dump needs none).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "netlink/route_dump.h"
#include "relay/route_state.h"

namespace tallowgate::netlink {
class Client;
}

namespace tallowgate::relay {

// One route of the listing.
struct RouteListing {
  RouteRecord Record;
  std::optional<int64_t> ExpiresIn;  // seconds left, 0 once past; none = without end
  bool InKernel = false;
};

// Joins the state file's records (in their order) with the kernel's routes
// of the relay's protocol: a record is in the kernel when a route of the
// same prefix goes out through the link that carries the record's
// customer link name (custs.O[.I]). linkNames maps link indexes to names;
// now is the wall clock in seconds since the epoch.
std::vector<RouteListing> ListRoutes(const std::vector<RouteRecord>& records,
                                     const std::vector<netlink::KernelRoute>& kernelRoutes,
                                     const std::map<int, std::string>& linkNames, int64_t now);

// One line per route under a header, columns aligned: prefix, link,
// downstream interface, customer VLAN, gateway ("-"), time left ("1h02m03s",
// "never", "expired"), in the kernel ("yes"/"no").
std::string FormatRoutesTable(const std::vector<RouteListing>& routes);
// A JSON array of objects with exactly the fields "prefix", "link",
// "interface", "vlan", "gateway" (null when none), "expires_in" (seconds,
// null when without end) and "in_kernel" (true/false); one object a line.
std::string FormatRoutesJSON(const std::vector<RouteListing>& routes);

// The command: loads configFile (failing as start-up does), requires
// routes.state_file, opens the state file (a missing one holds nothing),
// dumps the kernel's routes of routes.protocol and their links through
// client, and writes the table or the JSON to out. Damaged records are
// reported on err ("N damaged route records skipped"), the listing goes on.
Status ListRoutesCommand(const std::string& configFile, bool json, netlink::Client& client, int64_t now,
                         std::ostream& out, std::ostream& err);
// The same through a netlink socket of its own and the system clock.
Status ListRoutesCommand(const std::string& configFile, bool json, std::ostream& out, std::ostream& err);

}  // namespace tallowgate::relay
