// What an installed logger is: a line layout, its switches, a clock and a
// writer. Events render themselves through the installed Output when Msg
// runs; replacing it is atomic, so every event is written whole by either
// the old or the new Output.
//
// Most code never touches this header: logger.h builds Outputs from the
// configuration. Tests and the capture helper install their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace tallowgate::log {

// A wall-clock instant in whole seconds and the local UTC offset then.
struct LocalTime {
  int64_t unix_seconds = 0;
  int32_t utc_offset_seconds = 0;
};
using Clock = std::function<LocalTime()>;
// The system clock in the process's time zone (TZ, /etc/localtime).
LocalTime SystemClock();

// Receives one complete line, "\n" included, per event. Called from the
// logging thread; must be safe to call from several threads at once and
// should not block (the configured logger hands lines to the sink).
using LineWriter = std::function<void(std::string_view line)>;

enum class Layout { kJSON, kConsole };
enum class TimeLayout {
  kRFC3339,  // 2025-03-01T14:05:09+01:00, Z for a zero offset
  kKitchen,  // 9:07PM
};

struct Output {
  Layout layout = Layout::kJSON;
  bool timestamps = false;
  bool caller = false;
  TimeLayout time_layout = TimeLayout::kRFC3339;  // console only; JSON is always RFC 3339
  bool color = true;                              // console only
  Clock clock;                                    // empty: SystemClock
  LineWriter write;
};

// Installs out as the process-wide logger; never null afterwards.
void Install(std::shared_ptr<const Output> out);
// The installed Output. Before any Install: the initial console logger.
std::shared_ptr<const Output> Installed();

// One finished event, as the renderers see it.
struct Field {
  enum class Kind : uint8_t { kText, kJSON };  // kJSON: value is JSON text (numbers, bools, lists)
  std::string key;
  std::string value;
  Kind kind;
};
struct Record {
  Level level;
  std::vector<Field> fields;  // in the order they were added
};

// The whole line, "\n" included. time is null when timestamps are off.
std::string FormatLine(const Output& out, const Record& rec, std::string_view message,
                       const LocalTime* time, const std::source_location& where);

// Pieces of the layouts, exposed for the event builder and for tests.
std::string FormatMillis(std::chrono::nanoseconds d);               // 1500, 0.25, 0.000001
std::string FormatTime(const LocalTime& t, TimeLayout layout);      // RFC 3339 or 9:07PM
std::string CallerText(const std::source_location& where);          // "main.cpp:097"
void AppendJSONString(std::string& dst, std::string_view text);     // RFC 8259, \ufffd for bad UTF-8

// True when NO_COLOR is set to a non-empty text.
bool NoColorRequested();

namespace testing {
// Replace the writer and the clock of the loggers that Configure and
// InitConsole build from now on; an empty function restores the default
// (the stdout sink or standard error; SystemClock). Loggers installed
// before the call keep theirs.
void OverrideWriter(LineWriter writer);
void OverrideClock(Clock clock);
// A clock that always reads this instant at this UTC offset.
Clock FixedClock(int64_t unix_seconds, int32_t utc_offset_seconds);
}  // namespace testing

}  // namespace tallowgate::log
