/*
 * Implements EventLimiter. Open asks Admit, under mu_, whether the budget of the call site lets an
 * event through now, and returns either an inert event or a live one that carries the held-back
 * count and records its message through KeepMessage once written. Admit also lowers nextReport_ to
 * the earliest due report and calls the wake hook. ReportHeldBack checks that atomic first,
 * collects the due counts under the lock, recomputes nextReport_ and writes the lines after
 * releasing it.
 */
#include "log/ratelimit.h"

#include <algorithm>
#include <vector>

namespace tallowgate::log {
namespace {

// Turns an instant into plain nanoseconds so that it can live in the atomic nextReport_ and be
// compared with kNever.
int64_t SinceEpoch(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

EventLimiter::EventLimiter(std::chrono::nanoseconds interval, Clock clock)
    : interval_(interval), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

EventLimiter::Budget* EventLimiter::Admit(Level level, const std::source_location& where, uint64_t* suppressed) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  // The key is the file name pointer and the line of the call site. try_emplace creates a zeroed
  // budget for a new site, and first lets that site's first event through whatever lastWritten
  // holds.
  auto [it, first] = budgets_.try_emplace({where.file_name(), where.line()});
  Budget& budget = it->second;
  budget.owner = this;
  // Example: with a 1 s interval and the last write at 10.0 s, an event at 10.4 s is held back and
  // one at 11.0 s passes.
  if (!first && now - budget.lastWritten < interval_) {
    budget.level = level;
    // Only the first hold-back of a burst moves nextReport_ and wakes the loop; later ones only
    // count. The smaller due time wins because nextReport_ covers every site.
    if (budget.suppressed++ == 0) {
      const int64_t due = SinceEpoch(budget.lastWritten + interval_);
      if (due < nextReport_.load(std::memory_order_relaxed)) nextReport_.store(due, std::memory_order_relaxed);
      if (wake_) wake_();
    }
    return nullptr;
  }
  *suppressed = std::exchange(budget.suppressed, 0);
  budget.lastWritten = now;
  return &budget;
}

Event EventLimiter::Open(Level level, const std::source_location& where) {
  // Returned before Admit, so an event below the minimum level creates no budget and is not
  // counted.
  if (!Enabled(level)) return Event(level);
  uint64_t suppressed = 0;
  Budget* budget = Admit(level, where, &suppressed);
  if (!budget) return Event::Inert(level);
  Event event(level);
  // A Budget lives as long as the limiter, which outlives the statement
  // that writes the event.
  event.OnWritten(&EventLimiter::KeepMessage, budget);
  if (suppressed > 0) event.Int("suppressed", static_cast<int64_t>(suppressed));
  return event;
}

void EventLimiter::KeepMessage(void* context, std::string_view message) {
  Budget& budget = *static_cast<Budget*>(context);
  std::lock_guard lock(budget.owner->mu_);
  // Compares first, so the stored string is assigned only when the message changes.
  if (budget.message != message) budget.message = message;
}

std::optional<std::chrono::nanoseconds> EventLimiter::UntilReport() const {
  const int64_t due = nextReport_.load(std::memory_order_relaxed);
  if (due == kNever) return std::nullopt;
  // Negative once the due time has passed, which tells the caller to report now.
  return std::chrono::nanoseconds(due - SinceEpoch(clock_()));
}

void EventLimiter::ReportHeldBack() {
  // The fast exit takes no lock while nothing is held back.
  if (nextReport_.load(std::memory_order_relaxed) == kNever) return;
  const auto now = clock_();
  if (SinceEpoch(now) < nextReport_.load(std::memory_order_relaxed)) return;
  struct Report {
    Level level;
    std::string message;
    uint64_t suppressed;
  };
  std::vector<Report> reports;
  {
    std::lock_guard lock(mu_);
    int64_t next = kNever;
    for (auto& [kind, budget] : budgets_) {
      if (budget.suppressed == 0) continue;
      // This site is still inside its interval, so it stays held and only adds to the next due
      // time.
      if (now - budget.lastWritten < interval_) {
        next = std::min(next, SinceEpoch(budget.lastWritten + interval_));
        continue;
      }
      reports.push_back({budget.level, budget.message, std::exchange(budget.suppressed, 0)});
    }
    // Stores kNever when every held-back count was reported here. Admit changes nextReport_ only
    // under mu_, so no update is lost.
    nextReport_.store(next, std::memory_order_relaxed);
  }
  // Written outside the lock, so that the threads opening events never
  // wait for a line.
  for (const Report& report : reports) {
    Event event(report.level);
    // The event field is left out when no message was ever kept for this kind.
    if (!report.message.empty()) event.Str("event", report.message);
    event.Int("suppressed", static_cast<int64_t>(report.suppressed)).Msg("Log events suppressed");
  }
}

void EventLimiter::WakeOnHoldBack(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

}  // namespace tallowgate::log
