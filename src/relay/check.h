// The configuration steps of start-up, shared by the relay and by
// "tallowgate check", which runs them without starting anything.
#pragma once

#include <iosfwd>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace tallowgate::relay {

// LoadFromFile, then metrics::CanListen on metrics_listen (so that an
// address the HTTP server is sure to refuse fails at load, not after the
// captures are open), a failure wrapped as start-up reports it, so that
// check and start-up say the same thing about the same file.
Result<config::Config> LoadConfig(const std::string& configFile);

struct GiaddrIndexes {
  config::GiaddrTable V4, V6;
};

// Both giaddr indexes, IPv4 first; a failure says which of the two maps it
// comes from.
Result<GiaddrIndexes> BuildGiaddrIndexes(const config::Config& cfg);

// Loads configFile and builds both indexes exactly as start-up does; on
// success writes a summary of what the relay would run with (servers,
// MAC and site ID, downstream interfaces, customer VLANs per giaddr,
// logging settings, metrics, routes) to out. Returns start-up's error otherwise.
// Opens no socket and no capture, logs nothing, needs no privilege.
Status Check(const std::string& configFile, std::ostream& out);

// The summary of a loaded configuration and its indexes, as Check prints it.
std::string Summary(const config::Config& cfg, const GiaddrIndexes& indexes);

}  // namespace tallowgate::relay
