/*
 * Runs SIGHUP-driven reloads of the logging settings on a thread of their own and stops that
 * thread within a time bound. The task and the thread both hold Shared through a shared_ptr: the
 * SignalWatch, and a mutex, condition variable and flag by which the thread reports that it has
 * ended. Waking the watch, from the ctx stop callback or from Stop, makes Wait return 0 and ends
 * the loop. Stop then waits on the flag and joins the thread, or detaches it once the bound
 * passes.
 */
#include "process/reload.h"

#include <condition_variable>
#include <mutex>

#include "log/log.h"

namespace tallowgate::process {

struct ReloadTask::Shared {
  std::unique_ptr<SignalWatch> watch;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};

ReloadTask::~ReloadTask() { Stop(); }

bool ReloadTask::Stop(std::chrono::milliseconds bound) {
  if (stopped_) return true;
  stopped_ = true;
  // Dropping the callback first means ctx can no longer call Wake through the raw watch pointer it
  // captured.
  onStop_.reset();
  shared_->watch->Wake();
  bool finished;
  {
    std::unique_lock lock(shared_->mu);
    // With a predicate, wait_for returns false only when the bound passes and finished is still
    // false.
    finished = shared_->cv.wait_for(lock, bound, [&] { return shared_->finished; });
  }
  if (finished) {
    thread_.join();
    return true;
  }
  // SIGHUP stays blocked, so leaving the thread in its loader changes
  // nothing for the process; it ends with the process at the latest.
  thread_.detach();
  log::AtWarn().Msg("Reload still running at shutdown, not waiting for it");
  return false;
}

Result<std::unique_ptr<ReloadTask>> HandleSIGHUP(std::stop_token ctx, LoggingLoader configLoader) {
  auto watch = SignalWatch::Open({SIGHUP});
  if (!watch) return WrapErr(watch, "watching SIGHUP");
  auto task = std::unique_ptr<ReloadTask>(new ReloadTask);
  task->shared_ = std::make_shared<ReloadTask::Shared>();
  task->shared_->watch = std::move(*watch);
  SignalWatch* w = task->shared_->watch.get();
  task->onStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx, std::function<void()>([w] { w->Wake(); }));
  task->thread_ = std::thread([shared = task->shared_, loader = std::move(configLoader)] {
    // Wait returns 0 only after a wake-up or a poll failure; any other value is a SIGHUP taken.
    while (shared->watch->Wait() != 0) {
      log::AtInfo().Msg("Received SIGHUP, reloading configuration...");
      Result<log::LoggingConfig> cfg = loader();
      if (!cfg) {
        log::AtError().Err(cfg.error()).Msg("Failed to reload configuration");
        // A failed load leaves the logger as it was, and the loop goes back to waiting.
        continue;
      }
      log::Global().Reload(*cfg);
    }
    {
      std::lock_guard lock(shared->mu);
      shared->finished = true;
    }
    shared->cv.notify_all();
  });
  return task;
}

}  // namespace tallowgate::process
