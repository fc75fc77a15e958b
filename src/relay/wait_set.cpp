/*
 * Keeps the event loop's descriptors by position, each either registered in one epoll instance or
 * polled directly, and reports which positions are readable. Watch must run before Wait. It
 * updates the instance for the changed positions only and lays out the pollfd list once, so each
 * Wait just reuses it. Wait calls epoll_wait alone when nothing is direct. Otherwise it polls the
 * direct descriptors plus the instance, and asks the instance only when the instance's own entry
 * fires.
 */
#include "relay/wait_set.h"

#include <unistd.h>

#include <algorithm>

namespace tallowgate::relay {

WaitSet::WaitSet() : epoll_(epoll_create1(EPOLL_CLOEXEC)), events_(1) {}

WaitSet::~WaitSet() {
  if (epoll_ >= 0) close(epoll_);
}

bool WaitSet::InSet(const std::vector<int>& fds, const std::vector<bool>& direct, size_t at) {
  return at < fds.size() && fds[at] >= 0 && !(at < direct.size() && direct[at]);
}

void WaitSet::GiveUpInstance() {
  close(epoll_);
  epoll_ = -1;
}

void WaitSet::Watch(const std::vector<int>& fds, const std::vector<bool>& direct) {
  // Most waits watch what the last one did.
  if (fds == watched_ && direct == direct_) return;
  if (epoll_ >= 0) {
    for (size_t at = 0; at < watched_.size(); ++at)
      if (InSet(watched_, direct_, at) && (!InSet(fds, direct, at) || fds[at] != watched_[at]))
        epoll_ctl(epoll_, EPOLL_CTL_DEL, watched_[at], nullptr);
    for (size_t at = 0; at < fds.size(); ++at) {
      if (!InSet(fds, direct, at) || (InSet(watched_, direct_, at) && fds[at] == watched_[at])) continue;
      epoll_event event{};
      event.events = EPOLLIN;
      // The position travels with the event, so WaitInSet can mark ready at that position.
      // Example: fds {5,-1,7} with direct {false,false,true} registers 5 as position 0, and leaves
      // 7 and the instance to poll().
      event.data.u64 = at;
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fds[at], &event) != 0) {
        // A refused add gives the instance up for good; the loop below then puts every descriptor
        // into polled_.
        GiveUpInstance();
        break;
      }
    }
  }
  watched_ = fds;
  direct_ = direct;
  direct_.resize(watched_.size(), false);
  // What each wait polls, laid out once for the waits that follow.
  events_.resize(std::max<size_t>(watched_.size(), 1));
  polled_.clear();
  polledAt_.clear();
  for (size_t at = 0; at < watched_.size(); ++at) {
    if (watched_[at] < 0 || (epoll_ >= 0 && !direct_[at])) continue;
    polled_.push_back({watched_[at], POLLIN, 0});
    polledAt_.push_back(at);
  }
  // The instance goes last, where Wait looks for it; with no direct descriptors Wait skips poll()
  // altogether.
  if (epoll_ >= 0 && !polled_.empty()) polled_.push_back({epoll_, POLLIN, 0});
}

void WaitSet::Wait(int timeoutMs, std::vector<bool>& ready) {
  if (ready.size() == watched_.size())
    std::fill(ready.begin(), ready.end(), false);
  else
    ready.assign(watched_.size(), false);
  if (epoll_ >= 0 && polledAt_.empty()) {
    WaitInSet(timeoutMs, ready);
    return;
  }
  // poll() writes every entry's revents.
  if (poll(polled_.data(), polled_.size(), timeoutMs) <= 0) return;
  for (size_t k = 0; k < polledAt_.size(); ++k) ready[polledAt_[k]] = polled_[k].revents != 0;
  if (epoll_ >= 0 && polled_.back().revents != 0) WaitInSet(0, ready);
}

void WaitSet::WaitInSet(int timeoutMs, std::vector<bool>& ready) {
  const int n = epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), timeoutMs);
  for (int k = 0; k < n; ++k) ready[events_[static_cast<size_t>(k)].data.u64] = true;
}

}  // namespace tallowgate::relay
