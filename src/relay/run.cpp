#include "relay/run.h"

#include "log/log.h"
#include "log/logger.h"

namespace tallowgate::relay {

Status Run(const std::string& configFile) {
  log::Info().Str("config", configFile).Msg("Starting tallowgate");

  auto cfg = config::LoadFromFile(configFile);
  if (!cfg) return WrapErr(cfg, "failed to load config");

  // From here on every event goes through the configured logger.
  log::Init(cfg->Debug.ToLoggingConfig());
  log::Info()
      .Str("server_ip", cfg->ServerIP.String())
      .Str("server_ipv6", cfg->ServerIPv6.String())
      .Strs("downstream_interfaces", cfg->DownstreamInterfaces)
      .Msg("Configuration loaded");

  auto giaddrV4 = cfg->GiaddrIndex();
  if (!giaddrV4) return WrapErr(giaddrV4, "invalid giaddr_map");
  auto giaddrV6 = cfg->GiaddrIndexV6();
  if (!giaddrV6) return WrapErr(giaddrV6, "invalid giaddr_map_v6");
  log::Info()
      .Int("giaddr_count", static_cast<int64_t>(giaddrV4->Size()))
      .Int("giaddr_v6_count", static_cast<int64_t>(giaddrV6->Size()))
      .Msg("GIADDR indexes built");

  if (cfg->DownstreamInterfaces.empty()) {
    log::Warn().Msg("No downstream interfaces specified, exiting");
    return {};
  }
  return StartRelay(configFile, *cfg, std::move(*giaddrV4), std::move(*giaddrV6));
}

}  // namespace tallowgate::relay
