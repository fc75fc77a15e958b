#include "relay/run.h"

#include "log/log.h"
#include "relay/check.h"
#include "log/logger.h"

namespace tallowgate::relay {

Status Run(const std::string& configFile) {
  log::Info().Str("config", configFile).Msg("Starting tallowgate");

  auto cfg = LoadConfig(configFile);
  if (!cfg) return Fail(cfg.error());

  // From here on every event goes through the configured logger.
  log::Init(cfg->Debug.ToLoggingConfig());
  log::Info()
      .Str("server_ip", cfg->ServerIP.String())
      .Str("server_ipv6", cfg->ServerIPv6.String())
      .Strs("downstream_interfaces", cfg->DownstreamInterfaces)
      .Msg("Configuration loaded");

  auto indexes = BuildGiaddrIndexes(*cfg);
  if (!indexes) return Fail(indexes.error());
  log::Info()
      .Int("giaddr_count", static_cast<int64_t>(indexes->v4.Size()))
      .Int("giaddr_v6_count", static_cast<int64_t>(indexes->v6.Size()))
      .Msg("GIADDR indexes built");

  if (cfg->DownstreamInterfaces.empty()) {
    log::Warn().Msg("No downstream interfaces specified, exiting");
    return {};
  }
  return StartRelay(configFile, *cfg, std::move(indexes->v4), std::move(indexes->v6));
}

}  // namespace tallowgate::relay
