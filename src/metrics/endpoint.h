// The HTTP endpoint that serves the counters: GET /metrics in the
// Prometheus text format, through libmicrohttpd.
//
// Started once by start-up when "metrics_listen" is set; nothing here runs
// otherwise. The server's one thread only calls the collector, which reads
// atomics; it never touches the relay. Signals stay blocked in it: it
// inherits the mask that main set before any thread existed.
#pragma once

#include <prometheus/collectable.h>

#include <memory>
#include <string_view>

#include "base/error.h"

struct MHD_Daemon;

namespace tallowgate::metrics {

// Whether Start could serve on listen, as far as that is known before
// trying: refused is a port from 1 to 1023, which the relay cannot bind
// once it has given up CAP_NET_BIND_SERVICE (it does so before the endpoint
// starts). Port 0 and text Start would refuse itself pass. The error gives
// the reason alone; start-up and "tallowgate check" call it when the file
// is loaded, so that both refuse such a metrics_listen with the same words.
Status CanListen(std::string_view listen);

class Endpoint {
 public:
  // Listens on listen ("127.0.0.1:9267", "[::1]:9267"; port 0 takes any
  // free port) and serves collector on /metrics until destroyed. Every
  // other path answers 404; no file is ever served. A connection that
  // stays idle for a few seconds is closed, so a stalled client holds one
  // connection for that long and nothing else; connections beyond a small
  // bound are closed as soon as they are accepted. A listen address that
  // cannot be served fails, naming it, with CanListen's reason or the
  // system's own.
  static Result<std::unique_ptr<Endpoint>> Start(std::string_view listen,
                                                 std::shared_ptr<prometheus::Collectable> collector);
  // Stops listening, closes every connection and joins the server's
  // thread, which wakes at once (a scrape being answered finishes first).
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The port listened on (useful after asking for port 0).
  int Port() const { return port_; }

  // Serves nothing from now on: waits for a scrape in progress, then lets
  // go of the collector, so that what it reads may be destroyed while the
  // server still listens. /metrics answers with an empty page afterwards.
  void Detach();

  struct State;  // what the server's thread reads; endpoint.cpp

 private:
  Endpoint();
  std::unique_ptr<State> state_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

}  // namespace tallowgate::metrics
