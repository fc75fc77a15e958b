// The HTTP endpoint that serves the counters: GET /metrics in the
// Prometheus text format, by prometheus-cpp's exposer (civetweb).
//
// Started once by start-up when "metrics_listen" is set; nothing here runs
// otherwise. The server's threads only call the collector, which reads
// atomics; they never touch the relay. Signals stay blocked in them: they
// inherit the mask that main set before any thread existed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <prometheus/collectable.h>

#include "base/error.h"

namespace prometheus {
class Exposer;
}

namespace tallowgate::metrics {

// Whether Start could serve on listen, as far as that is known before
// trying: refused are a bracketed IPv6 address when the system's civetweb
// has no IPv6, and a port from 1 to 1023, which the relay cannot bind once
// it has given up CAP_NET_BIND_SERVICE (it does so before the endpoint
// starts). Port 0 and text the server would refuse itself pass. The error
// gives the reason alone; start-up and "tallowgate check" call it when
// the file is loaded, so that both refuse such a metrics_listen with the
// same words.
Status CanListen(std::string_view listen);

class Endpoint {
 public:
  // Listens on listen ("127.0.0.1:9267", "[::1]:9267"; port 0 takes any
  // free port) and serves collector on /metrics until destroyed. Every
  // other path answers 404; no file is ever served. A request that does
  // not complete within a few seconds is cut off, so a stalled client
  // cannot hold the server. A listen address that cannot be served fails,
  // naming it, with CanListen's reason or the server's own.
  static Result<std::unique_ptr<Endpoint>> Start(std::string_view listen,
                                                 std::shared_ptr<prometheus::Collectable> collector);
  // Stops listening and joins the server's threads. civetweb notices a
  // stop only at its next poll, up to 2 seconds later.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The port listened on (useful after asking for port 0).
  int Port() const;

  // Serves nothing from now on: waits for a scrape in progress, then lets
  // go of the collector, so that what it reads may be destroyed while the
  // server still listens. For a process about to end, which need not wait
  // for the server's threads.
  void Detach();

 private:
  Endpoint() = default;
  std::shared_ptr<prometheus::Collectable> collector_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace tallowgate::metrics
