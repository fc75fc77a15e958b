#include "metrics/endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/ipaddr.h"
#include "base/quote.h"
#include "log/ratelimit.h"

namespace tallowgate::metrics {

// The shared part of the endpoint: the server's thread reads it in every
// answer, Detach and the destructor change it.
struct Endpoint::State {
  std::mutex mu;
  std::shared_ptr<prometheus::Collectable> collector;  // guarded by mu; empty once detached
  // The library's errors: a client can provoke them at will.
  log::EventLimiter limits;
};

namespace {

// Ports below this one need CAP_NET_BIND_SERVICE.
constexpr unsigned kFirstUnprivilegedPort = 1024;
// Seconds a connection may stay without traffic before it is closed: long
// enough for a scrape over a slow link, short enough that stalled clients
// do not pile up.
constexpr unsigned kIdleTimeoutSeconds = 5;
// Connections open at once, and from one address: a Prometheus server or
// two and an operator's curl. The library closes a connection beyond the
// bound as soon as it accepts it.
constexpr unsigned kMaxConnections = 16;
constexpr unsigned kMaxConnectionsPerAddress = 8;

// The exposition format's content type (text format 0.0.4).
constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";

struct ListenSocketAddress {
  sockaddr_storage addr{};
  socklen_t length = 0;
};

// "a.b.c.d:port" or "[v6]:port", the port 0 to 65535; nothing else.
Result<ListenSocketAddress> ParseListen(std::string_view listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return Fail("expected address:port");
  std::string_view host = listen.substr(0, colon);
  const std::string_view portText = listen.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return Fail("invalid port " + Quote(portText));
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto ip = IPAddr::Parse(host);
  if (!ip) return Fail(ip.error());
  if (ip->Is6() != bracketed || !ip->Zone().empty())
    return Fail("expected an IPv4 address, or an IPv6 address in brackets without zone");

  ListenSocketAddress out;
  if (ip->Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in->sin_addr, ip->Bytes().data(), 4);
    out.length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in6->sin6_addr, ip->Bytes().data(), 16);
    out.length = sizeof *in6;
  }
  return out;
}

// A bound, listening socket on address; the caller owns it.
Result<int> OpenListener(const ListenSocketAddress& address) {
  const int fd = socket(address.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno).Wrap("socket"));
  // A restart binds again while the last run's connections sit in
  // TIME_WAIT; Linux still refuses a second listener on the port.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) {
    const int err = errno;
    close(fd);
    return Fail(Error::FromErrno(err).Wrap("bind"));
  }
  if (listen(fd, 16) != 0) {
    const int err = errno;
    close(fd);
    return Fail(Error::FromErrno(err).Wrap("listen"));
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

void OnServerMessage(void* cls, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string_view message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.remove_suffix(1);
  auto* state = static_cast<Endpoint::State*>(cls);
  log::AtWarn(state->limits).Str("error", message).Msg("Metrics endpoint error");
}

MHD_Result Queue(MHD_Connection* connection, unsigned status, std::string body, const char* type,
                 const char* allow = nullptr) {
  MHD_Response* response = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (allow) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

// Called once the request's headers are in. A body, which no valid
// request here has, is never read: the answer goes out at once and the
// connection is closed after it.
MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*, const char*,
                  size_t*, void**) {
  if (std::string_view(url) != "/metrics") return Queue(connection, MHD_HTTP_NOT_FOUND, "Not Found\n", "text/plain");
  const std::string_view verb(method);
  if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD)
    return Queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed\n", "text/plain", "GET, HEAD");
  auto* state = static_cast<Endpoint::State*>(cls);
  std::string page;
  {
    std::lock_guard lock(state->mu);
    if (state->collector) page = prometheus::TextSerializer().Serialize(state->collector->Collect());
  }
  return Queue(connection, MHD_HTTP_OK, std::move(page), kMetricsType);
}

}  // namespace

Status CanListen(std::string_view listen) {
  // A port that does not read as a number is left to Start to refuse.
  const std::string_view port = listen.substr(listen.rfind(':') + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  const bool number = ec == std::errc() && end == port.data() + port.size();
  // Without the capability the kernel would answer "Permission denied",
  // which does not say that the relay itself gave it up.
  if (number && value > 0 && value < kFirstUnprivilegedPort)
    return Fail(
        fmt::format("port {} is below {}, and the relay gives up CAP_NET_BIND_SERVICE before it serves "
                    "metrics; use a port from {} up",
                    value, kFirstUnprivilegedPort, kFirstUnprivilegedPort));
  return {};
}

Endpoint::Endpoint() : state_(std::make_unique<State>()) {}

Result<std::unique_ptr<Endpoint>> Endpoint::Start(std::string_view listen,
                                                  std::shared_ptr<prometheus::Collectable> collector) {
  const auto failed = [listen](const Error& cause) {
    return Fail(cause.Wrap(fmt::format("cannot listen on {}", listen)));
  };
  if (Status can = CanListen(listen); !can) return failed(can.error());
  auto address = ParseListen(listen);
  if (!address) return failed(address.error());
  auto fd = OpenListener(*address);
  if (!fd) return failed(fd.error());

  std::unique_ptr<Endpoint> endpoint(new Endpoint());
  endpoint->state_->collector = std::move(collector);
  endpoint->port_ = BoundPort(*fd);
  // One thread polls every connection, so a stalled client holds a
  // connection slot and nothing else; a stop wakes it through its
  // inter-thread channel at once.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
  if (address->addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  State* state = endpoint->state_.get();
  endpoint->daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Answer, state, MHD_OPTION_EXTERNAL_LOGGER, &OnServerMessage, state,
      MHD_OPTION_LISTEN_SOCKET, *fd, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT,
      kMaxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConnectionsPerAddress, MHD_OPTION_END);
  // Whether the library closed the socket on its way out depends on how
  // far it got; the socket is left open rather than risk closing a number
  // another thread has been given since (start-up ends on this error).
  if (!endpoint->daemon_) return failed(Error("the HTTP server (libmicrohttpd) did not start"));
  return endpoint;
}

Endpoint::~Endpoint() {
  // Closes the listening socket and every connection, and joins the thread.
  if (daemon_) MHD_stop_daemon(daemon_);
}

void Endpoint::Detach() {
  std::lock_guard lock(state_->mu);
  state_->collector.reset();
}

}  // namespace tallowgate::metrics
