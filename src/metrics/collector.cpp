/*
 * Builds the Prometheus metric families for one scrape from shared Counters and optional sample
 * functions. Collect reads each counter into families. It sums the captures that share an
 * interface name and adds a series for each family (IPv4, IPv6) and each reason, zero values
 * included. Families that come from Samples appear only when their function is set. Exposition
 * serializes any Collectable in the text format.
 */
#include "metrics/collector.h"

#include <prometheus/text_serializer.h>

#include <utility>

namespace tallowgate::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Fixes the order of the IPv4 and IPv6 series within every family that carries the family label.
constexpr Family kBothFamilies[] = {Family::kIPv4, Family::kIPv6};

// A family is a counter unless the caller asks otherwise; gauge families fill gauge.value in place
// of counter.value.
MetricFamily NewFamily(std::string name, std::string help, MetricType type = MetricType::Counter) {
  MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  return family;
}

void AddCount(MetricFamily& family, std::vector<ClientMetric::Label> labels, uint64_t value) {
  ClientMetric metric;
  metric.label = std::move(labels);
  // The uint64_t count becomes a double, which holds it exactly only up to 2^53.
  metric.counter.value = static_cast<double>(value);
  family.metric.push_back(std::move(metric));
}

ClientMetric::Label Label(std::string name, std::string_view value) { return {std::move(name), std::string(value)}; }

// The configured interface names, each once, with the indexes of its
// captures.
std::vector<std::pair<std::string, std::vector<size_t>>> DistinctInterfaces(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::vector<size_t>>> out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The linear search keeps the order of first appearance. Example: eth1, eth2, eth1 give eth1
    // with {0, 2} and eth2 with {1}.
    auto it = out.begin();
    while (it != out.end() && it->first != names[i]) ++it;
    if (it == out.end()) out.push_back({names[i], {i}});
    else it->second.push_back(i);
  }
  return out;
}

}  // namespace

Collector::Collector(std::shared_ptr<const Counters> counters, std::string version, Samples samples)
    : counters_(std::move(counters)), version_(std::move(version)), samples_(std::move(samples)) {}

std::vector<MetricFamily> Collector::Collect() const {
  // counters_ is dereferenced with no check, so a Collector must be built with non-null counters.
  const Counters& c = *counters_;
  std::vector<MetricFamily> out;
  // Computed once, so the frame families and the kernel-drop family list the interfaces in the
  // same order.
  const auto interfaces = DistinctInterfaces(c.Interfaces());

  // The version travels as a label on a constant gauge of 1.
  MetricFamily info = NewFamily("tallowgate_build_info", "The running tallowgate's version; always 1.", MetricType::Gauge);
  ClientMetric one;
  one.label = {Label("version", version_)};
  one.gauge.value = 1;
  info.metric.push_back(std::move(one));
  out.push_back(std::move(info));

  MetricFamily captured = NewFamily("tallowgate_frames_captured_total",
                                    "Client frames captured on a downstream interface and handed to the relay.");
  MetricFamily sent = NewFamily("tallowgate_frames_sent_total", "Reply frames sent to clients on a downstream interface.");
  for (const auto& [name, indexes] : interfaces)
    for (Family f : kBothFamilies) {
      uint64_t in = 0, outCount = 0;
      // Captures that share an interface name are added together, so each name gives a single
      // series.
      for (size_t i : indexes) {
        in += c.FramesCaptured(i, f).Value();
        outCount += c.FramesSent(i, f).Value();
      }
      AddCount(captured, {Label("family", FamilyLabel(f)), Label("interface", name)}, in);
      AddCount(sent, {Label("family", FamilyLabel(f)), Label("interface", name)}, outCount);
    }

  MetricFamily notRelayed =
      NewFamily("tallowgate_frames_not_relayed_total", "Captured client frames that were not relayed, by reason.");
  for (Family f : kBothFamilies)
    for (size_t r = 0; r < kNotRelayedReasons; ++r) {
      const auto reason = static_cast<NotRelayed>(r);
      AddCount(notRelayed, {Label("family", FamilyLabel(f)), Label("reason", ReasonLabel(reason))},
               c.NotRelayedFrames(f, reason).Value());
    }

  MetricFamily relayed = NewFamily("tallowgate_messages_relayed_total", "Client messages relayed to a server.");
  MetricFamily sendErrors =
      NewFamily("tallowgate_server_send_errors_total", "Client messages that could not be sent to a server.");
  MetricFamily received =
      NewFamily("tallowgate_replies_received_total", "Datagrams received from a configured server.");
  for (Family f : kBothFamilies) {
    // The index s picks the per-server counters in the order of Servers(f); the series are
    // labelled with the address text.
    const std::vector<IPAddr>& servers = c.Servers(f);
    for (size_t s = 0; s < servers.size(); ++s) {
      const std::vector<ClientMetric::Label> labels{Label("family", FamilyLabel(f)),
                                                    Label("server", servers[s].String())};
      AddCount(relayed, labels, c.Relayed(f, s).Value());
      AddCount(sendErrors, labels, c.SendErrors(f, s).Value());
      AddCount(received, labels, c.RepliesReceived(f, s).Value());
    }
  }

  MetricFamily dropped = NewFamily("tallowgate_replies_dropped_total",
                                   "Datagrams on a server socket that were not delivered to a client, by reason.");
  for (Family f : kBothFamilies)
    for (size_t r = 0; r < kReplyDroppedReasons; ++r) {
      const auto reason = static_cast<ReplyDropped>(r);
      AddCount(dropped, {Label("family", FamilyLabel(f)), Label("reason", ReasonLabel(reason))},
               c.RepliesDropped(f, reason).Value());
    }

  MetricFamily routesInstalled =
      NewFamily("tallowgate_routes_installed_total", "Routes to granted addresses and prefixes installed.");
  MetricFamily routesFailed =
      NewFamily("tallowgate_routes_failed_total", "Routes to granted addresses and prefixes that failed to install.");
  // A gauge, because the count of routes held falls when routes are removed.
  MetricFamily routesHeld = NewFamily(
      "tallowgate_routes", "Routes the relay installed and has not removed, those without end included.",
      MetricType::Gauge);
  MetricFamily routesRemoved = NewFamily("tallowgate_routes_removed_total",
                                         "Routes the relay removed: lease ended, address released, or swept at "
                                         "start-up as not recorded.");
  MetricFamily routesRestored =
      NewFamily("tallowgate_routes_restored_total", "Recorded routes put back into the kernel at start-up.");
  for (Family f : kBothFamilies) {
    AddCount(routesInstalled, {Label("family", FamilyLabel(f))}, c.RoutesInstalled(f).Value());
    AddCount(routesFailed, {Label("family", FamilyLabel(f))}, c.RoutesFailed(f).Value());
    ClientMetric held;
    held.label = {Label("family", FamilyLabel(f))};
    held.gauge.value = static_cast<double>(c.RoutesHeld(f).Value());
    routesHeld.metric.push_back(std::move(held));
    // Each removal reason gets its own series per family, walked by index in the same way as the
    // reasons above.
    for (size_t r = 0; r < kRouteRemovalReasons; ++r) {
      const auto reason = static_cast<RouteRemoval>(r);
      AddCount(routesRemoved, {Label("family", FamilyLabel(f)), Label("reason", ReasonLabel(reason))},
               c.RoutesRemoved(f, reason).Value());
    }
    AddCount(routesRestored, {Label("family", FamilyLabel(f))}, c.RoutesRestored(f).Value());
  }
  MetricFamily stateWriteFailures = NewFamily("tallowgate_route_state_write_failures_total",
                                              "Writes of the route state file that failed.");
  // An empty label list gives the family a single series.
  AddCount(stateWriteFailures, {}, c.RouteStateWriteFailures().Value());

  // Appended after build_info in this fixed order, which decides the order of the exposition; sent
  // comes after dropped here although it was built earlier. Each family is moved out and not
  // touched again.
  for (MetricFamily* family : {&captured, &notRelayed, &relayed, &sendErrors, &received, &dropped, &sent,
                               &routesInstalled, &routesFailed, &routesHeld, &routesRemoved, &routesRestored,
                               &stateWriteFailures})
    out.push_back(std::move(*family));

  // A counter without labels, present only where its source is.
  const auto single = [&out](const auto& source, std::string name, std::string help) {
    // An unset std::function converts to false, so the family is left out of the exposition
    // instead of being reported as zero.
    if (!source) return;
    MetricFamily family = NewFamily(std::move(name), std::move(help));
    AddCount(family, {}, source());
    out.push_back(std::move(family));
  };
  single(samples_.linksCreated, "tallowgate_customer_links_created_total", "Customer VLAN links created.");
  single(samples_.linksFailed, "tallowgate_customer_links_failed_total",
         "Customer VLAN links that could not be created.");

  // Kernel drops are summed over the captures of each interface name, like the frame counters.
  if (samples_.captureKernelDrops) {
    MetricFamily drops = NewFamily("tallowgate_capture_kernel_drops_total",
                                   "Frames the kernel dropped before a capture could read them.");
    for (const auto& [name, indexes] : interfaces) {
      uint64_t total = 0;
      for (size_t i : indexes) total += samples_.captureKernelDrops(i);
      AddCount(drops, {Label("interface", name)}, total);
    }
    out.push_back(std::move(drops));
  }
  single(samples_.logLinesDropped, "tallowgate_log_lines_dropped_total",
         "Log lines dropped because the log output could not keep up.");
  return out;
}

std::string Exposition(const prometheus::Collectable& collectable) {
  // Collect runs again for each exposition, so every scrape reads the current values.
  return prometheus::TextSerializer().Serialize(collectable.Collect());
}

}  // namespace tallowgate::metrics
