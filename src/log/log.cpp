// Stand-in writer until the configured logger lands: one JSON-ish line per
// event on standard error.
#include "log/log.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace tallowgate::log {
namespace {
// Relaxed order is enough, because the level is one byte that each event reads on its own, with no
// other data published alongside it.
std::atomic<int8_t> g_min{static_cast<int8_t>(Level::kTrace)};
const char* Name(Level l) {
  switch (l) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
    default: return "";
  }
}
}  // namespace

struct Event::State {
  Level level;
  std::string line;
};

Level MinLevel() { return static_cast<Level>(g_min.load(std::memory_order_relaxed)); }
void SetMinLevel(Level level) { g_min.store(static_cast<int8_t>(level), std::memory_order_relaxed); }

Event::Event(Level level) {
  if (level < MinLevel()) return;
  // The line is built as fields arrive, opened with the level, so Msg only has to close it. Below
  // the minimum, state_ stays null and every adder returns at once.
  state_ = new State{level, std::string("{\"level\":\"") + Name(level) + "\""};
}
Event::~Event() { delete state_; }
// The moved-from event gives up its state, so only one of the two events ever writes or deletes
// the line.
Event::Event(Event&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

Event& Event::Str(std::string_view k, std::string_view v) {
  if (state_) state_->line += ",\"" + std::string(k) + "\":\"" + std::string(v) + "\"";
  return *this;
}
Event& Event::Int(std::string_view k, int64_t v) {
  if (state_) state_->line += ",\"" + std::string(k) + "\":" + std::to_string(v);
  return *this;
}
Event& Event::Uint8(std::string_view k, uint8_t v) { return Int(k, v); }
Event& Event::Bool(std::string_view k, bool v) {
  if (state_) state_->line += ",\"" + std::string(k) + "\":" + (v ? "true" : "false");
  return *this;
}
Event& Event::Dur(std::string_view k, std::chrono::nanoseconds v) {
  // Truncates toward zero to whole milliseconds, so 1.9 ms is written as 1.
  return Int(k, std::chrono::duration_cast<std::chrono::milliseconds>(v).count());
}
Event& Event::Strs(std::string_view k, std::span<const std::string> vs) {
  if (!state_) return *this;
  state_->line += ",\"" + std::string(k) + "\":[";
  // Each value is quoted and the values are comma-separated; an empty span gives [].
  for (size_t i = 0; i < vs.size(); ++i) state_->line += (i ? ",\"" : "\"") + vs[i] + "\"";
  state_->line += "]";
  return *this;
}
Event& Event::Err(const tallowgate::Error& e) { return Str("error", e.Message()); }

void Event::Msg(std::string_view message, std::source_location) {
  if (!state_) return;
  state_->line += ",\"message\":\"" + std::string(message) + "\"}\n";
  // This function-local mutex serialises the writes, so lines from different threads do not
  // interleave on standard error.
  static std::mutex mu;
  {
    std::lock_guard lock(mu);
    (void)!write(2, state_->line.data(), state_->line.size());
  }
  // The level is read before the delete because it lives only in state_.
  const bool fatal = state_->level == Level::kFatal;
  delete state_;
  state_ = nullptr;
  if (fatal) std::exit(1);
}

}  // namespace tallowgate::log
