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
//
// When the interval after a written event ends with events of its kind
// held back, ReportHeldBack writes their count in a line of its own, at
// their level, naming the kind by the message of its last written event:
//
//   {"level":"warn","event":"Error handling client packet","suppressed":12,"message":"Log events suppressed"}
//
// so that a burst which no later event follows is still accounted for.
// The relay's event loop calls it from its own timers (UntilReport says
// when), so nothing wakes up while nothing is held back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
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

  // The time left, by the limiter's clock, until ReportHeldBack has a line
  // to write (zero or less once it has); nullopt while nothing is held
  // back.
  std::optional<std::chrono::nanoseconds> UntilReport() const;

  // For every kind whose interval has ended with events held back: writes
  // the "Log events suppressed" line with their count and starts counting
  // afresh; the kind's next event is let through as usual. While nothing is
  // held back it costs one atomic load, so a loop may call it every turn.
  void ReportHeldBack();

  // Called each time a kind starts holding events back (under the
  // limiter's lock: it must neither log nor block), so that a loop asleep
  // learns the new UntilReport. An empty function calls nothing.
  void WakeOnHoldBack(std::function<void()> wake);

 private:
  struct Budget;
  // The kind's budget when an event at level of the kind at `where` may be
  // written now, with *suppressed the number of its kind held back since
  // the last one written (0 for the first); null when it is held back.
  Budget* Admit(Level level, const std::source_location& where, uint64_t* suppressed);

  struct Budget {
    EventLimiter* owner = nullptr;
    std::chrono::steady_clock::time_point lastWritten;
    uint64_t suppressed = 0;
    Level level = Level::kWarn;  // of the events held back
    std::string message;         // of the last event written
  };
  // Event::OnWritten's hook: keeps the message in its Budget.
  static void KeepMessage(void* budget, std::string_view message);

  static constexpr int64_t kNever = INT64_MAX;

  std::chrono::nanoseconds interval_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::pair<const char*, uint_least32_t>, Budget> budgets_;
  std::function<void()> wake_;  // guarded by mu_
  // The earliest end of an interval with events held back, as nanoseconds
  // of the clock's epoch; kNever when none is. Written under mu_.
  std::atomic<int64_t> nextReport_{kNever};
};

inline Event AtWarn(EventLimiter& limits, std::source_location where = std::source_location::current()) {
  return limits.Open(Level::kWarn, where);
}
inline Event AtError(EventLimiter& limits, std::source_location where = std::source_location::current()) {
  return limits.Open(Level::kError, where);
}

}  // namespace tallowgate::log
