/*
 * Derives the relay's route policy from config, opens the optional state file before the relay
 * exists, and later hands the loaded records to the relay once.
 */
#include "relay/restore.h"

namespace tallowgate::relay {

RoutePolicy PolicyOf(const config::RoutesConfig& routes) {
  return {.Protocol = routes.Protocol, .Expire = routes.Expire, .Grace = std::chrono::seconds(routes.Grace)};
}

Result<RouteStateAtStart> OpenRouteState(const config::RoutesConfig& routes) {
  if (!routes.StateFile) return RouteStateAtStart{};
  auto opened = RouteStateFile::Open(*routes.StateFile);
  if (!opened) return std::unexpected(opened.error());
  return RouteStateAtStart{std::move(opened->first), std::move(opened->second)};
}

void RestoreRoutes(Relay& relay, RouteStateAtStart& state) {
  if (state.File) relay.RestoreRoutes(state.Loaded);
  // Emptied whether or not a file was open, which frees the loaded records.
  state.Loaded = LoadedRoutes{};
}

}  // namespace tallowgate::relay
