// The routes' part of start-up: the state file opened before the relay is
// built, and the restore run after it, before the loop.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/routes.h"
#include "relay/relay.h"
#include "relay/route_state_file.h"

namespace tallowgate::relay {

// The routes settings as the relay keeps them.
RoutePolicy PolicyOf(const config::RoutesConfig& routes);

// The state file and what it held at start-up; no file without state_file.
struct RouteStateAtStart {
  std::unique_ptr<RouteStateFile> File;
  LoadedRoutes Loaded;
};

// Opens and reads routes.state_file when it is set. Damage never fails it
// (Loaded.Skipped counts it); a file that exists and cannot be read does
// ("reading route state PATH: ...").
Result<RouteStateAtStart> OpenRouteState(const config::RoutesConfig& routes);

// Before the loop starts (and before "Listening for packets..."): with a
// state file, the relay restores the recorded routes and sweeps its
// protocol's others (Relay::RestoreRoutes), logging "Restored routes".
// Nothing without one. relay must have been built with state.File. The
// loaded records are let go of afterwards (the relay and the file hold
// what they need).
void RestoreRoutes(Relay& relay, RouteStateAtStart& state);

}  // namespace tallowgate::relay
