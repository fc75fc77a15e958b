#include "relay/run.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/quote.h"
#include "log/log.h"
#include "log/logger.h"
#include "metrics/endpoint.h"
#include "relay/start.h"

namespace tallowgate::relay {
namespace {

// One server as the plain address text, so that existing log readers still
// match it; several as a list.
log::Event& Servers(log::Event& event, std::string_view key, const std::vector<IPAddr>& servers) {
  if (servers.size() == 1) return event.Str(key, servers.front().String());
  std::vector<std::string> texts;
  for (const IPAddr& server : servers) texts.push_back(server.String());
  return event.Strs(key, texts);
}

}  // namespace

Result<config::Config> LoadConfig(const std::string& configFile) {
  auto cfg = config::LoadFromFile(configFile);
  if (!cfg) return Fail(cfg.error());
  // The endpoint starts last, after the captures and ports: what it is
  // sure to refuse is refused here, before anything is opened.
  if (cfg->MetricsListen) {
    const std::string listen = cfg->MetricsListen->String();
    if (Status can = metrics::CanListen(listen); !can)
      return Fail(can.error().Wrap(fmt::format("invalid metrics_listen {}", Quote(listen))));
  }
  return cfg;
}

Result<GiaddrIndexes> BuildGiaddrIndexes(const config::Config& cfg) {
  auto v4 = cfg.GiaddrIndex();
  if (!v4) return WrapErr(v4, "invalid giaddr_map");
  auto v6 = cfg.GiaddrIndexV6();
  if (!v6) return WrapErr(v6, "invalid giaddr_map_v6");
  return GiaddrIndexes{std::move(*v4), std::move(*v6)};
}

Status Run(const std::string& configFile) {
  log::AtInfo().Str("config", configFile).Msg("Starting tallowgate");

  auto cfg = LoadConfig(configFile);
  if (!cfg) return WrapErr(cfg, kLoadContext);

  // From here on every event goes through the configured logger.
  log::Init(cfg->Debug.ToLoggingConfig());
  {
    log::Event loaded = log::AtInfo();
    Servers(loaded, "server_ip", cfg->ServerIPs);
    Servers(loaded, "server_ipv6", cfg->ServerIPv6s);
    loaded.Strs("downstream_interfaces", cfg->DownstreamInterfaces).Msg("Configuration loaded");
  }

  auto indexes = BuildGiaddrIndexes(*cfg);
  if (!indexes) return Fail(indexes.error());
  log::AtInfo()
      .Int("giaddr_count", static_cast<int64_t>(indexes->V4.Size()))
      .Int("giaddr_v6_count", static_cast<int64_t>(indexes->V6.Size()))
      .Msg("GIADDR indexes built");

  if (cfg->DownstreamInterfaces.empty()) {
    log::AtWarn().Msg("No downstream interfaces specified, exiting");
    return {};
  }
  // The whole file must load again as it loaded here; only its logging
  // settings take effect.
  auto reloadLogging = [configFile]() -> Result<log::LoggingConfig> {
    auto reloaded = LoadConfig(configFile);
    if (!reloaded) return Fail(reloaded.error());
    return reloaded->Debug.ToLoggingConfig();
  };
  return StartRelay(*cfg, std::move(indexes->V4), std::move(indexes->V6), std::move(reloadLogging));
}

}  // namespace tallowgate::relay
