#include "metrics/endpoint.h"

#include <CivetServer.h>
#include <prometheus/exposer.h>

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <mutex>
#include <vector>

#include "log/log.h"

namespace tallowgate::metrics {
namespace {

// mg_check_feature bit of a civetweb built with USE_IPV6.
constexpr unsigned kCivetwebIPv6 = 8;
// Ports below this one need CAP_NET_BIND_SERVICE.
constexpr unsigned kFirstUnprivilegedPort = 1024;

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

Status CanListen(std::string_view listen) {
  // Debian's civetweb is built without IPv6, and its own refusal of a
  // bracketed address reads like a malformed port: say what is missing.
  if (listen.starts_with('[') && mg_check_feature(kCivetwebIPv6) == 0)
    return Fail("the system's HTTP server library (civetweb) has no IPv6 support; use an IPv4 address");
  // A port that does not read as a number is left to the server to refuse.
  const std::string_view port = listen.substr(listen.rfind(':') + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  const bool number = ec == std::errc() && end == port.data() + port.size();
  // Without the capability the kernel would answer "Permission denied",
  // which does not say that the relay itself gave it up.
  if (number && value > 0 && value < kFirstUnprivilegedPort)
    return Fail(fmt::format("port {} is below {}, and the relay gives up CAP_NET_BIND_SERVICE before it serves "
                            "metrics; use a port from {} up",
                            value, kFirstUnprivilegedPort, kFirstUnprivilegedPort));
  return {};
}

Result<std::unique_ptr<Endpoint>> Endpoint::Start(std::string_view listen,
                                                  std::shared_ptr<prometheus::Collectable> collector) {
  if (Status can = CanListen(listen); !can) return Fail(can.error().Wrap(fmt::format("cannot listen on {}", listen)));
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
