// Start-up of the relay: from the configuration file to the running event
// loop. Called once, on the main thread, by the root command's action.
#pragma once

#include <string>

#include "base/error.h"

namespace tallowgate::relay {

// Loads configFile, installs the configured logger, builds both giaddr
// indexes and, when any downstream interface is configured, hands over to
// StartRelay. Returns success after an orderly shutdown, or at once when no
// downstream interface is configured; otherwise the start-up failure, which
// says which step failed (loading the file, either giaddr map) in front of
// its cause, or StartRelay's own. The command line prints it and exits 1.
Status Run(const std::string& configFile);

}  // namespace tallowgate::relay
