/*
 * Runs the SIGHUP reload task. HandleSIGHUP opens a SignalWatch, registers a stop callback that
 * wakes it when ctx stops, and starts a thread that reloads the global logger after each signal
 * taken. Stop tears these down in an order that keeps each piece valid while another still uses
 * it.
 */
#include "log/reload.h"

#include <pthread.h>

#include "log/log.h"

namespace tallowgate::log {

ReloadTask::~ReloadTask() { Stop(); }

void ReloadTask::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Reset first, so that the stop callback cannot reach a watch that is about to be destroyed.
  on_stop_.reset();
  watch_->Wake();
  // Joined before watch_ is reset, because the thread still uses the raw pointer w.
  thread_.join();
  watch_.reset();  // closes the signalfd: the registration is gone
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

Result<std::unique_ptr<ReloadTask>> HandleSIGHUP(std::stop_token ctx,
                                                 std::function<Result<LoggingConfig>()> configLoader) {
  auto watch = SignalWatch::Open({SIGHUP});
  if (!watch) return WrapErr(watch, "watching SIGHUP");
  auto task = std::unique_ptr<ReloadTask>(new ReloadTask);
  task->watch_ = std::move(*watch);
  SignalWatch* w = task->watch_.get();
  task->on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx, std::function<void()>([w] { w->Wake(); }));
  task->thread_ = std::thread([w, loader = std::move(configLoader)] {
    // A zero from Wait ends the thread; Stop and the stop callback reach this through Wake.
    while (w->Wait() != 0) {
      Info().Msg("Received SIGHUP, reloading configuration...");
      Result<LoggingConfig> cfg = loader();
      if (!cfg) {
        Error().Err(cfg.error()).Msg("Failed to reload configuration");
        continue;
      }
      Global().Reload(*cfg);
    }
  });
  return task;
}

}  // namespace tallowgate::log
