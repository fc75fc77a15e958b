// The relay's run from a loaded configuration: its ports acquired, the
// event loop run, everything released on the way out.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace tallowgate::relay {

// Opens the captures, binds the server sockets, opens the rtnetlink client,
// builds the Relay from them, installs the signal and SIGHUP tasks and runs
// the event loop on the calling thread until shutdown; releases everything
// it acquired, last acquired first, on every way out. configFile is what
// SIGHUP reloads. The indexes are owned from here on; cfg must outlive the
// call. Each failure names the step and the port it concerns ("opening
// capture on eth1: ...").
Status StartRelay(const std::string& configFile, const config::Config& cfg, config::GiaddrTable giaddrV4,
                  config::GiaddrTable giaddrV6);

}  // namespace tallowgate::relay
