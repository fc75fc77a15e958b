#include "metrics/endpoint.h"

#include <CivetServer.h>
#include <prometheus/exposer.h>

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <vector>

#include "log/log.h"

namespace tallowgate::metrics {
namespace {

// mg_check_feature bit of a civetweb built with USE_IPV6.
constexpr unsigned kCivetwebIPv6 = 8;

// civetweb reports its errors through this hook, on whichever thread hits
// them. While Start runs they are kept for its error; afterwards they go to
// the log.
std::mutex startMu;
std::string* startReasons = nullptr;  // guarded by startMu

int OnServerMessage(const mg_connection*, const char* message) {
  {
    std::lock_guard lock(startMu);
    if (startReasons) {
      if (!startReasons->empty()) *startReasons += "; ";
      *startReasons += message;
      return 1;
    }
  }
  log::AtWarn().Str("error", message).Msg("Metrics endpoint error");
  return 1;  // handled: civetweb writes nothing to stderr itself
}

const CivetCallbacks& Callbacks() {
  static const CivetCallbacks callbacks = [] {
    CivetCallbacks c;
    c.log_message = OnServerMessage;
    return c;
  }();
  return callbacks;
}

}  // namespace

Result<std::unique_ptr<Endpoint>> Endpoint::Start(std::string_view listen,
                                                  std::shared_ptr<prometheus::Collectable> collector) {
  // Debian's civetweb is built without IPv6, and its own refusal of a
  // bracketed address reads like a malformed port: say what is missing.
  if (listen.starts_with('[') && mg_check_feature(kCivetwebIPv6) == 0)
    return Fail(fmt::format("cannot listen on {}: the system's HTTP server library (civetweb) has no IPv6 support; "
                            "use an IPv4 address",
                            listen));
  std::unique_ptr<Endpoint> endpoint(new Endpoint());
  endpoint->collector_ = std::move(collector);
  std::string reasons;
  {
    std::lock_guard lock(startMu);
    startReasons = &reasons;
  }
  std::string failure;
  try {
    // Two workers: a scrape never waits behind one slow client for long,
    // and the request timeout bounds how long that client can hold one.
    std::vector<std::string> options{"listening_ports", std::string(listen), "num_threads", "2",
                                     "request_timeout_ms", "5000", "enable_keep_alive", "no"};
    endpoint->exposer_ = std::make_unique<prometheus::Exposer>(std::move(options), &Callbacks());
    endpoint->exposer_->RegisterCollectable(endpoint->collector_);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  {
    std::lock_guard lock(startMu);
    startReasons = nullptr;
  }
  if (!endpoint->exposer_) return Fail(fmt::format("cannot listen on {}: {}", listen, reasons.empty() ? failure : reasons));
  return endpoint;
}

Endpoint::~Endpoint() = default;

void Endpoint::Detach() {
  // The exposer takes the same lock to remove a collectable as to collect.
  exposer_->RemoveCollectable(collector_);
  collector_.reset();
}

int Endpoint::Port() const {
  const std::vector<int> ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

}  // namespace tallowgate::metrics
