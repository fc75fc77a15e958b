// "tallowgate check": start-up's configuration steps (run.h), run without
// starting anything, and a summary of what they produced.
#pragma once

#include <iosfwd>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "relay/run.h"

namespace tallowgate::relay {

// Loads configFile and builds both indexes exactly as start-up does; on
// success writes a summary of what the relay would run with (servers,
// MAC and site ID, downstream interfaces, customer VLANs per giaddr,
// logging settings, metrics, routes) to out. Returns start-up's error otherwise.
// Opens no socket and no capture, logs nothing, needs no privilege.
Status Check(const std::string& configFile, std::ostream& out);

// The summary of a loaded configuration and its indexes, as Check prints it.
std::string Summary(const config::Config& cfg, const GiaddrIndexes& indexes);

}  // namespace tallowgate::relay
