// The counters as Prometheus metric families, built when a scrape asks.
//
// The collector only reads: the relay's Counters (atomics) and a few
// samples taken from other modules at scrape time (the log sink's drop
// count, each capture's kernel drop count). Collect may run on several
// scrape threads at once; everything it touches is safe for that, and the
// sample functions handed in must be too.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/counters.h"

namespace tallowgate::metrics {

// Counts that other modules keep and the scrape reads as they are. An empty
// function leaves its metric out.
struct Samples {
  // Log lines the non-blocking sink dropped since start.
  std::function<uint64_t()> logLinesDropped;
  // Frames the kernel dropped for the capture at this index since it was
  // opened (libpcap's ps_drop).
  std::function<uint64_t(size_t iface)> captureKernelDrops;
  // Customer VLAN links (custs.O, custs.O.I) created, and creates the
  // kernel refused, since start (the kernel port keeps these).
  std::function<uint64_t()> linksCreated;
  std::function<uint64_t()> linksFailed;
};

class Collector : public prometheus::Collectable {
 public:
  // Shares the counters: a scrape may still run while the relay winds down.
  Collector(std::shared_ptr<const Counters> counters, std::string version, Samples samples = {});

  // Every metric with every label value the configuration allows, zero
  // included, so that a series exists before its first event. A name given
  // twice in downstream_interfaces makes one series (the counts of its
  // captures added up).
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::shared_ptr<const Counters> counters_;
  std::string version_;
  Samples samples_;
};

// The text exposition format (version 0.0.4) of what collectable gives.
std::string Exposition(const prometheus::Collectable& collectable);

}  // namespace tallowgate::metrics
