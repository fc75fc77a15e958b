// Log events: inert below the minimum level, otherwise a list of fields
// rendered by the installed Output when Msg finishes the event.
#include <cstdlib>
#include <utility>

#include "log/logger.h"
#include "log/nonblock.h"
#include "log/output.h"

namespace tallowgate::log {
namespace {
std::atomic<int8_t> g_min{static_cast<int8_t>(Level::kTrace)};
}  // namespace

struct Event::State : Record {};

Level MinLevel() { return static_cast<Level>(g_min.load(std::memory_order_relaxed)); }
void SetMinLevel(Level level) { g_min.store(static_cast<int8_t>(level), std::memory_order_relaxed); }

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
    case Level::kDisabled: return "disabled";
  }
  return "";
}

Event::Event(Level level) : level_(level) {
  if (level < MinLevel()) return;
  state_ = new State;
  state_->level = level;
  state_->fields.reserve(6);
}

Event::~Event() { delete state_; }

Event::Event(Event&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      level_(other.level_),
      written_(other.written_),
      writtenContext_(other.writtenContext_) {}

Event& Event::Str(std::string_view k, std::string_view v) {
  if (state_) state_->fields.push_back({std::string(k), std::string(v), Field::Kind::kText});
  return *this;
}

Event& Event::Int(std::string_view k, int64_t v) {
  if (state_) state_->fields.push_back({std::string(k), std::to_string(v), Field::Kind::kJSON});
  return *this;
}

Event& Event::Uint8(std::string_view k, uint8_t v) { return Int(k, v); }

Event& Event::Bool(std::string_view k, bool v) {
  if (state_) state_->fields.push_back({std::string(k), v ? "true" : "false", Field::Kind::kJSON});
  return *this;
}

Event& Event::Dur(std::string_view k, std::chrono::nanoseconds v) {
  if (state_) state_->fields.push_back({std::string(k), FormatMillis(v), Field::Kind::kJSON});
  return *this;
}

Event& Event::Strs(std::string_view k, std::span<const std::string> vs) {
  if (!state_) return *this;
  std::string arr = "[";
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i) arr += ',';
    AppendJSONString(arr, vs[i]);
  }
  arr += ']';
  state_->fields.push_back({std::string(k), std::move(arr), Field::Kind::kJSON});
  return *this;
}

Event& Event::Err(const tallowgate::Error& e) { return Str("error", e.Message()); }

void Event::Msg(std::string_view message, std::source_location where) {
  if (state_) {
    // One snapshot of the installed logger renders and writes the whole
    // line, so a concurrent reconfiguration never splits an event.
    const std::shared_ptr<const Output> out = Installed();
    LocalTime now;
    if (out->timestamps) now = out->clock ? out->clock() : SystemClock();
    const std::string line = FormatLine(*out, *state_, message, out->timestamps ? &now : nullptr, where);
    if (out->write) out->write(line);
    delete state_;
    state_ = nullptr;
    if (written_) written_(writtenContext_, message);
  }
  if (level_ == Level::kFatal) {
    // The line sits in the sink's queue; give it the same bounded chance
    // to reach the output as an orderly exit does.
    Flush(kExitFlushBound);
    std::exit(1);
  }
}

}  // namespace tallowgate::log
