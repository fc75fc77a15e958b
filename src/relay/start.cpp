// Start-up from the open captures onwards, the run, and the way out.
#include <algorithm>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "log/log.h"
#include "log/nonblock.h"
#include "metrics/collector.h"
#include "metrics/counters.h"
#include "metrics/endpoint.h"
#include "packet/capture.h"
#include "packet/vlan.h"
#include "process/reload.h"
#include "process/signals.h"
#include "relay/privileges.h"
#include "relay/relay.h"
#include "relay/restore.h"
#include "relay/service.h"
#include "relay/start.h"

namespace tallowgate::relay {
namespace {

class CaptureSource : public PacketSource {
 public:
  explicit CaptureSource(packet::Capture& capture) : capture_(capture) {}
  PacketQueue& Packets(std::stop_token stop) override { return capture_.Packets(stop); }
  packet::Capture* DirectCapture() override { return &capture_; }

 private:
  packet::Capture& capture_;
};

// What a run acquires, as members in the order StartRelay acquires them:
// released in reverse on every way out, by their own destructors.
struct Acquired {
  std::vector<std::unique_ptr<packet::Capture>> captures;
  std::vector<std::unique_ptr<CaptureSource>> sources;
  std::unique_ptr<UdpSocket> socketV4, socketV6;
  std::unique_ptr<NetlinkKernel> kernel;
  // Counted always (a relaxed increment each); served only when asked for.
  std::shared_ptr<metrics::Counters> counters;
  // Reads the captures' and the kernel's counters, so it goes before them.
  std::unique_ptr<metrics::Endpoint> metricsEndpoint;
  // The route state file the relay records into, so it goes before it.
  std::optional<RouteStateAtStart> routeState;
  std::optional<Relay> relay;
  std::stop_source shutdown;
  std::unique_ptr<process::SignalTask> signals;
  std::unique_ptr<process::ReloadTask> reload;
};

}  // namespace

Status StartRelay(const config::Config& cfg, config::GiaddrTable giaddrV4, config::GiaddrTable giaddrV6,
                  process::LoggingLoader reloadLogging) {
  Acquired res;
  std::vector<DownstreamPort> downstream;
  for (const std::string& name : cfg.DownstreamInterfaces) {
    auto capture = packet::OpenCapture(packet::DefaultCaptureConfig(name));
    if (!capture) return Fail(capture.error().Wrap(fmt::format("opening capture on {}", name)));
    log::AtInfo().Str("interface", name).Msg("Opened packet capture");
    res.captures.push_back(std::move(*capture));
    res.sources.push_back(std::make_unique<CaptureSource>(*res.captures.back()));
    downstream.push_back({name, *res.sources.back(), *res.captures.back()});
  }

  auto v4 = UdpSocket::Bind(UdpSocket::Family::kIPv4, packet::DHCPv4ServerPort);
  if (!v4) return WrapErr(v4, "binding DHCPv4 socket");
  res.socketV4 = std::move(*v4);
  auto v6 = UdpSocket::Bind(UdpSocket::Family::kIPv6Only, packet::DHCPv6ServerPort);
  if (!v6) return WrapErr(v6, "binding DHCPv6 socket");
  res.socketV6 = std::move(*v6);
  {
    // Each unicast server's datagrams leave through a socket connected to
    // it, so the kernel keeps their route and source address; a relay that
    // cannot make them sends from the listening socket alone, as correctly.
    std::vector<UdpAddr> servers;
    for (const IPAddr& server : cfg.ServerIPs) servers.push_back({server, packet::DHCPv4ServerPort});
    if (auto connected = res.socketV4->ConnectServers(servers, cfg.Routes.Protocol); !connected)
      log::AtDebug().Err(connected.error()).Msg("DHCPv4 servers sent to from the listening socket");
    servers.clear();
    for (const IPAddr& server : cfg.ServerIPv6s) servers.push_back({server, packet::DHCPv6ServerPort});
    if (auto connected = res.socketV6->ConnectServers(servers, cfg.Routes.Protocol); !connected)
      log::AtDebug().Err(connected.error()).Msg("DHCPv6 servers sent to from the listening socket");
  }

  // Every port is bound: binding was the only use of CAP_NET_BIND_SERVICE.
  // The threads started from here on (the loop's readers, the captures'
  // readers, the signal tasks) never hold it.
  auto dropped = DropBindCapability();
  if (!dropped) return WrapErr(dropped, "dropping CAP_NET_BIND_SERVICE");
  if (*dropped) log::AtInfo().Str("capability", "CAP_NET_BIND_SERVICE").Msg("Dropped capability");
  // The client's socket belongs to this thread's network namespace, the
  // one the event loop runs in.
  auto kernel = NetlinkKernel::Open(cfg.OuterTagEtherType());
  if (!kernel) return Fail(kernel.error());
  res.kernel = std::move(*kernel);

  res.counters = std::make_shared<metrics::Counters>(cfg.DownstreamInterfaces, cfg.ServerIPs, cfg.ServerIPv6s);
  if (cfg.MetricsListen) {
    metrics::Samples samples;
    samples.logLinesDropped = [] { return log::StdoutSink().Dropped(); };
    samples.captureKernelDrops = [&captures = res.captures](size_t iface) { return captures[iface]->KernelDrops(); };
    samples.linksCreated = [&kernel = res.kernel] { return kernel->LinksCreated(); };
    samples.linksFailed = [&kernel = res.kernel] { return kernel->LinksFailed(); };
    auto endpoint = metrics::Endpoint::Start(
        cfg.MetricsListen->String(), std::make_shared<metrics::Collector>(res.counters, TALLOWGATE_VERSION, samples));
    if (!endpoint) return WrapErr(endpoint, "serving metrics");
    res.metricsEndpoint = std::move(*endpoint);
    log::AtInfo().Str("listen", cfg.MetricsListen->String()).Msg("Serving metrics");
  }

  auto routeState = OpenRouteState(cfg.Routes);
  if (!routeState) return Fail(routeState.error());
  res.routeState = std::move(*routeState);
  res.relay.emplace(cfg, giaddrV4, giaddrV6,
                    RelayPorts{.Downstream = std::move(downstream),
                               .ServerV4 = {*res.socketV4, *res.socketV4},
                               .ServerV6 = {*res.socketV6, *res.socketV6},
                               .Kernel = *res.kernel,
                               .Counters = *res.counters,
                               .Routes = PolicyOf(cfg.Routes),
                               .State = res.routeState->File.get()});
  RestoreRoutes(*res.relay, *res.routeState);
  // The relay's writer thread: it stops with the loop (or with the relay).
  if (auto started = res.relay->StartRouteStateWriter(); !started) return Fail(started.error());
  if (std::ranges::any_of(cfg.ServerIPv6s, [](const IPAddr& server) { return server.IsMulticast(); }))
    log::AtInfo().Msg("server_ipv6 is multicast, replies are accepted from any server on the upstream side");

  // Every signal is blocked in every thread: without these tasks nothing
  // would ever take SIGINT, SIGTERM or SIGHUP, so failing to start them
  // fails start-up.
  auto signals = process::WatchShutdownSignals(res.shutdown);
  if (!signals) return Fail(signals.error());
  res.signals = std::move(*signals);
  auto reload = process::HandleSIGHUP(res.shutdown.get_token(), std::move(reloadLogging));
  if (!reload) return Fail(reload.error());
  res.reload = std::move(*reload);
  log::AtInfo().Msg("Listening for packets...");
  const std::unique_ptr<ServiceNotifier> service = NewSystemdNotifier();
  service->Ready();
  Status ran = res.relay->RunLoop(res.shutdown.get_token(), *service);
  service->Stopping();
  return ran;
}

}  // namespace tallowgate::relay
