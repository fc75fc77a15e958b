// The thread that writes the state file, so that the disk's sync (tens of
// milliseconds for a burst of changes) never holds up the event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "relay/route_state_file.h"

namespace tallowgate::relay {

// Writes file's changes about delay after the loop signals the first of
// them, one Flush for every change made in that time. A failed write goes
// to failed (on this thread) and is tried again delay later; the changes
// stay pending meanwhile. Asleep on a condition variable while nothing is
// signalled. Stopping (the destructor) ends the wait at once, joins the
// thread and then writes what is still pending, on the stopping thread.
class RouteStateWriter {
 public:
  using Failed = std::function<void(const Error&)>;
  RouteStateWriter(RouteStateFile& file, Failed failed, std::chrono::milliseconds delay = std::chrono::seconds(1));
  ~RouteStateWriter();
  RouteStateWriter(const RouteStateWriter&) = delete;
  RouteStateWriter& operator=(const RouteStateWriter&) = delete;

  // From the thread that calls file's Put and Remove, after them: the
  // changes made are written within about delay. Costs one atomic load
  // while a write is already due.
  void Signal();

 private:
  void Run();
  // Writes the pending changes; false (failed_ told) when that fails.
  bool Flush();

  RouteStateFile& file_;
  const Failed failed_;
  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable wake_;
  // A write is due (set under mu_; cleared by the writer before it takes
  // the changes, so a change after the take signals again).
  std::atomic<bool> due_ = false;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tallowgate::relay
