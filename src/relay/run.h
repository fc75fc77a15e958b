// Start-up of the relay: from the configuration file to the running event
// loop. Run is called once, on the main thread, by the root command's
// action; LoadConfig and BuildGiaddrIndexes are its configuration steps,
// which "tallowgate check" and the SIGHUP reload run too.
//
//   Run(file)   LoadConfig, the configured logger, BuildGiaddrIndexes
//   StartRelay  (start.h) captures, sockets, kernel, metrics, the Relay,
//               the signal and reload tasks, then Relay::RunLoop
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace tallowgate::relay {

// The one way the configuration file is read, by start-up, check and the
// SIGHUP reload alike, so that all three accept and refuse the same files:
// config::LoadFromFile, then metrics::CanListen on metrics_listen (an
// address the HTTP server is sure to refuse fails here, before anything is
// opened, rather than after the captures are open). Fails with
// LoadFromFile's error or with "invalid metrics_listen \"...\": " and
// CanListen's reason; start-up and check put kLoadContext in front.
Result<config::Config> LoadConfig(const std::string& configFile);
inline constexpr std::string_view kLoadContext = "failed to load config";

struct GiaddrIndexes {
  config::GiaddrTable V4, V6;
};

// Both giaddr indexes, IPv4 first; a failure says which of the two maps it
// comes from.
Result<GiaddrIndexes> BuildGiaddrIndexes(const config::Config& cfg);

// Loads configFile, installs the configured logger, builds both giaddr
// indexes and, when any downstream interface is configured, hands over to
// StartRelay with a reload that runs LoadConfig on the same file. Returns
// success after an orderly shutdown, or at once when no downstream
// interface is configured; otherwise the start-up failure, which says
// which step failed (loading the file, either giaddr map) in front of its
// cause, or StartRelay's own. The command line prints it and exits 1.
Status Run(const std::string& configFile);

}  // namespace tallowgate::relay
