#include "log/ratelimit.h"

namespace tallowgate::log {

EventLimiter::EventLimiter(std::chrono::nanoseconds interval, Clock clock)
    : interval_(interval), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool EventLimiter::Admit(const std::source_location& where, uint64_t* suppressed) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  auto [it, first] = budgets_.try_emplace({where.file_name(), where.line()});
  Budget& budget = it->second;
  if (!first && now - budget.lastWritten < interval_) {
    ++budget.suppressed;
    return false;
  }
  *suppressed = std::exchange(budget.suppressed, 0);
  budget.lastWritten = now;
  return true;
}

Event EventLimiter::Open(Level level, const std::source_location& where) {
  if (!Enabled(level)) return Event(level);
  uint64_t suppressed = 0;
  if (!Admit(where, &suppressed)) return Event::Inert(level);
  Event event(level);
  if (suppressed > 0) event.Int("suppressed", static_cast<int64_t>(suppressed));
  return event;
}

}  // namespace tallowgate::log
