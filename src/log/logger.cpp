#include "log/logger.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "log/nonblock.h"
#include "log/output.h"

namespace tallowgate::log {
namespace {

std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Test overrides for the loggers built from now on.
struct Hooks {
  std::mutex mu;
  LineWriter writer;
  Clock clock;
};
Hooks& TestHooks() {
  static Hooks hooks;  // function-local: safe from static initialisers of other files
  return hooks;
}

LineWriter WriterOr(LineWriter fallback) {
  Hooks& h = TestHooks();
  std::lock_guard lock(h.mu);
  return h.writer ? h.writer : std::move(fallback);
}
Clock CurrentClock() {
  Hooks& h = TestHooks();
  std::lock_guard lock(h.mu);
  return h.clock;
}

void WriteStderr(std::string_view line) { FdOut(STDERR_FILENO)(line); }

std::shared_ptr<const Output> InitialConsoleOutput() {
  auto out = std::make_shared<Output>();
  out->layout = Layout::kConsole;
  out->timestamps = true;
  out->time_layout = TimeLayout::kKitchen;
  out->color = !NoColorRequested();
  out->clock = CurrentClock();
  // Synchronous: before the configuration is read there is no sink, and
  // start-up's few lines must not be lost.
  out->write = WriterOr(WriteStderr);
  return out;
}

// The installed logger. A shared_ptr copied under a small lock: an event
// keeps the Output it took for the whole of its write, so each event is
// written whole by either the old or the new logger.
struct Slot {
  std::mutex mu;
  std::shared_ptr<const Output> out = InitialConsoleOutput();
};
Slot& InstalledSlot() {
  static Slot slot;
  return slot;
}

std::mutex g_global_mu;
std::atomic<Logger*> g_global{nullptr};

}  // namespace

void Install(std::shared_ptr<const Output> out) {
  Slot& slot = InstalledSlot();
  std::lock_guard lock(slot.mu);
  slot.out.swap(out);
  // The old Output is released after the lock, by whoever holds it last.
}

std::shared_ptr<const Output> Installed() {
  Slot& slot = InstalledSlot();
  std::lock_guard lock(slot.mu);
  return slot.out;
}

Level ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return Level::kTrace;
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  if (lower == "off" || lower == "disabled") return Level::kDisabled;
  return Level::kWarn;
}

FilterDirectives ParseFilterDirectives(std::string_view text) {
  FilterDirectives d;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece =
        Trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        d.Global = ParseLevel(piece);
      } else {
        d.Targets.insert_or_assign(std::string(Trim(piece.substr(0, eq))), ParseLevel(Trim(piece.substr(eq + 1))));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return d;
}

void Logger::Configure(const LoggingConfig& cfg) {
  std::unique_lock lock(mu_);
  config_ = cfg;
  FilterDirectives d = ParseFilterDirectives(cfg.FilterDirectives);
  globalLevel_ = d.Global;
  categoryLevel_ = std::move(d.Targets);
  // From here until Install the old logger already filters with the new
  // minimum level; each event is still written whole by one logger.
  SetMinLevel(globalLevel_);

  auto out = std::make_shared<Output>();
  out->layout = cfg.JSONOutput ? Layout::kJSON : Layout::kConsole;
  out->time_layout = TimeLayout::kRFC3339;
  // File locations always come with timestamps.
  out->caller = cfg.WithFileLocations;
  out->timestamps = cfg.WithFileLocations || cfg.WithTimestamps;
  out->color = !NoColorRequested();
  out->clock = CurrentClock();
  out->write = WriterOr([](std::string_view line) { StdoutSink().Write(line); });
  Install(std::move(out));
}

void Logger::Reload(const LoggingConfig& cfg) {
  Configure(cfg);
  AtInfo().Msg("Logging configuration reloaded");
}

LoggingConfig Logger::Config() const {
  std::shared_lock lock(mu_);
  return config_;
}

Level Logger::GlobalLevel() const {
  std::shared_lock lock(mu_);
  return globalLevel_;
}

std::map<std::string, Level, std::less<>> Logger::CategoryLevels() const {
  std::shared_lock lock(mu_);
  return categoryLevel_;
}

void Init(const LoggingConfig& cfg) {
  Logger* l;
  {
    std::lock_guard lock(g_global_mu);
    l = g_global.load(std::memory_order_acquire);
    if (!l) {
      l = new Logger;  // never destroyed: loggers of other threads may use it at exit
      g_global.store(l, std::memory_order_release);
    }
  }
  l->Configure(cfg);
}

Logger& Global() {
  if (Logger* l = g_global.load(std::memory_order_acquire)) return *l;
  std::lock_guard lock(g_global_mu);
  if (Logger* l = g_global.load(std::memory_order_acquire)) return *l;
  auto* l = new Logger;
  l->Configure(LoggingConfig{.FilterDirectives = "warn", .JSONOutput = false, .WithTimestamps = true,
                             .WithFileLocations = false});
  g_global.store(l, std::memory_order_release);
  return *l;
}

void InitConsole() {
  SetMinLevel(Level::kTrace);
  Install(InitialConsoleOutput());
}

namespace testing {
void OverrideWriter(LineWriter writer) {
  Hooks& h = TestHooks();
  std::lock_guard lock(h.mu);
  h.writer = std::move(writer);
}
void OverrideClock(Clock clock) {
  Hooks& h = TestHooks();
  std::lock_guard lock(h.mu);
  h.clock = std::move(clock);
}
Clock FixedClock(int64_t unix_seconds, int32_t utc_offset_seconds) {
  return [=] { return LocalTime{unix_seconds, utc_offset_seconds}; };
}
}  // namespace testing

}  // namespace tallowgate::log
