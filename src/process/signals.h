// Shutdown and reload signals, taken by dedicated threads.
//
// The process blocks SIGINT, SIGTERM and SIGHUP in its main thread before
// any other thread exists (BlockShutdownAndReloadSignals); every thread
// inherits that mask, so the kernel never runs a default action for them
// and they stay pending until a signalfd reads them. Standard signals do
// not queue: any number sent while one is pending count as one, which is
// what merges the SIGHUPs that arrive during a reload.
#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"

namespace tallowgate::process {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Call it first
// thing in main, before any thread starts, so that every thread inherits
// the mask. Cannot fail for these signals.
void BlockShutdownAndReloadSignals();

// Waits for one of a set of (blocked) signals or for a wake-up, without
// busy waiting: a signalfd and an eventfd under poll. Closing it removes
// the signalfd registration.
class SignalWatch {
 public:
  static Result<std::unique_ptr<SignalWatch>> Open(std::initializer_list<int> signals);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // The number of the next signal taken (pending ones of the same number
  // are merged into it), or 0 once Wake was called. Woken takes priority
  // only when both are ready at once.
  int Wait();
  // Makes Wait return 0, now and from then on. Any thread; async-safe.
  void Wake();

 private:
  SignalWatch(int sfd, int efd) : sfd_(sfd), efd_(efd) {}
  int sfd_;
  int efd_;
};

// The task that turns the first SIGINT or SIGTERM into the relay's
// shutdown. Destroying it wakes and joins the thread.
class SignalTask {
 public:
  ~SignalTask();

 private:
  friend Result<std::unique_ptr<SignalTask>> WatchShutdownSignals(std::stop_source ctx);
  std::unique_ptr<SignalWatch> watch_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> onStop_;
  std::thread thread_;
};

// Starts a thread that waits for the first SIGINT or SIGTERM, logs info
// "Received shutdown signal" and requests stop on ctx. It also ends when ctx
// is stopped by anyone else. Later SIGINT/SIGTERM stay blocked and pending
// and never end the process. The signals must be blocked in every thread
// (BlockShutdownAndReloadSignals). Fails when the kernel refuses a signalfd
// or eventfd: the signals, blocked everywhere, would then never be taken.
Result<std::unique_ptr<SignalTask>> WatchShutdownSignals(std::stop_source ctx);

}  // namespace tallowgate::process
