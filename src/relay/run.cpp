#include "relay/run.h"

#include <string>
#include <vector>

#include "log/log.h"
#include "log/logger.h"
#include "relay/check.h"
#include "relay/start.h"

namespace tallowgate::relay {
namespace {

// One server as the plain address text it always was; several as a list.
log::Event& Servers(log::Event& event, std::string_view key, const std::vector<IPAddr>& servers) {
  if (servers.size() == 1) return event.Str(key, servers.front().String());
  std::vector<std::string> texts;
  for (const IPAddr& server : servers) texts.push_back(server.String());
  return event.Strs(key, texts);
}

}  // namespace

Status Run(const std::string& configFile) {
  log::AtInfo().Str("config", configFile).Msg("Starting tallowgate");

  auto cfg = LoadConfig(configFile);
  if (!cfg) return Fail(cfg.error());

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
  return StartRelay(configFile, *cfg, std::move(indexes->V4), std::move(indexes->V6));
}

}  // namespace tallowgate::relay
