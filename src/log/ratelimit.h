// Rate limiting of the warnings and errors that outside input can trigger.
//
// A customer or a rogue server can send thousands of bad frames or
// datagrams a second; written one line each, they would flood the log and
// push the useful lines out of the sink. An EventLimiter lets the first
// event of each kind through, then at most one per interval (a second by
// default); an event written after others were held back carries the field
// "suppressed": how many of its kind were dropped since the last one
// written.
//
//   log::AtWarn(limits_).Err(err).Str("vlan", vlan).Msg("Error handling client packet");
//
// The kind of an event is the statement that logs it (its file and line),
// so one limiter serves every call site of its owner, each with its own
// budget. Events below the minimum level are neither written nor counted.
// Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <source_location>
#include <utility>

#include "log/log.h"

namespace tallowgate::log {

class EventLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // clock defaults to std::chrono::steady_clock::now; tests pass their own.
  explicit EventLimiter(std::chrono::nanoseconds interval = std::chrono::seconds(1), Clock clock = {});
  EventLimiter(const EventLimiter&) = delete;
  EventLimiter& operator=(const EventLimiter&) = delete;

  // An event at level for the kind at `where`: a live one (carrying
  // "suppressed" when events were held back) or an inert one.
  Event Open(Level level, const std::source_location& where);

 private:
  // Whether an event of the kind at `where` may be written now. When it
  // may, *suppressed is the number of its kind held back since the last
  // one written (0 for the first).
  bool Admit(const std::source_location& where, uint64_t* suppressed);

  struct Budget {
    std::chrono::steady_clock::time_point lastWritten;
    uint64_t suppressed = 0;
  };
  std::chrono::nanoseconds interval_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::pair<const char*, uint_least32_t>, Budget> budgets_;
};

inline Event AtWarn(EventLimiter& limits, std::source_location where = std::source_location::current()) {
  return limits.Open(Level::kWarn, where);
}
inline Event AtError(EventLimiter& limits, std::source_location where = std::source_location::current()) {
  return limits.Open(Level::kError, where);
}

}  // namespace tallowgate::log
