// The process-wide structured logger: how every module logs.
//
//   log::AtInfo().Str("interface", name).Msg("Opened packet capture");
//   log::AtWarn().Err(err).Str("vlan", tag.String()).Msg("Error handling client packet");
//
// An event is opened at a level, fields are added in order, and Msg writes
// it. An event below the process-wide minimum level is inert: no field is
// formatted and nothing is allocated. Events may be emitted from any
// thread; each is written whole as one line, by whichever logger is
// installed when Msg runs (logger.h: Init, InitConsole).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowgate::log {

// Lowest first. kDisabled is a threshold only: no event has it.
enum class Level : int8_t { kTrace = -1, kDebug, kInfo, kWarn, kError, kFatal, kDisabled };

// The process-wide minimum level; trace at program start. Atomic: any
// thread may read or set it.
Level MinLevel();
void SetMinLevel(Level level);
inline bool Enabled(Level level) { return level >= MinLevel(); }

// "trace", "debug", "info", "warn", "error", "fatal"; "disabled" for the
// threshold.
std::string_view LevelName(Level level);

// The level a filter directive names, case-insensitively: trace, debug,
// info, warn or warning, error, off or disabled. Anything else, the empty
// text and "fatal" included, reads as warn; this never fails.
Level ParseLevel(std::string_view text);

// One log event under construction. Move-only; Msg finishes it.
class Event {
 public:
  explicit Event(Level level);
  ~Event();
  Event(Event&& other) noexcept;
  Event& operator=(Event&&) = delete;
  Event(const Event&) = delete;

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Uint8(std::string_view key, uint8_t value);
  Event& Bool(std::string_view key, bool value);
  // Written as milliseconds in the shortest exact decimal (1500, 0.25).
  Event& Dur(std::string_view key, std::chrono::nanoseconds value);
  Event& Strs(std::string_view key, std::span<const std::string> values);
  // The error's text under the key "error".
  Event& Err(const tallowgate::Error& error);

  // Writes the event with this message (an empty message is left out). The
  // caller's location is the event's caller when caller locations are on.
  // A fatal event ends the process with status 1 after writing and
  // flushing the log sink, even when it is below the minimum level.
  void Msg(std::string_view message, std::source_location where = std::source_location::current());

  bool Active() const { return state_ != nullptr; }

  // Has Msg hand its message to written(context, message) after writing
  // the event (not when the event is inert). A rate limit learns this way
  // what each kind of event it lets through says.
  Event& OnWritten(void (*written)(void* context, std::string_view message), void* context) {
    written_ = written;
    writtenContext_ = context;
    return *this;
  }

  // An event that writes nothing whatever the minimum level (one a rate
  // limit holds back). A fatal one still ends the process.
  static Event Inert(Level level) { return Event(level, InertTag{}); }

 private:
  struct InertTag {};
  Event(Level level, InertTag) : level_(level) {}
  struct State;
  State* state_ = nullptr;  // null when the event is below the minimum level
  Level level_;
  void (*written_)(void*, std::string_view) = nullptr;
  void* writtenContext_ = nullptr;
};

inline Event AtTrace() { return Event(Level::kTrace); }
inline Event AtDebug() { return Event(Level::kDebug); }
inline Event AtInfo() { return Event(Level::kInfo); }
inline Event AtWarn() { return Event(Level::kWarn); }
inline Event AtError() { return Event(Level::kError); }
inline Event AtFatal() { return Event(Level::kFatal); }

}  // namespace tallowgate::log
