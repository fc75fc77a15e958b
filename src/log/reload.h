// Reloading the logging settings on SIGHUP.
//
// Contract:
//  - SIGHUP must be blocked in every thread (BlockShutdownAndReloadSignals,
//    signals.h). A SIGHUP that arrives before HandleSIGHUP stays pending and
//    starts one reload as soon as the task runs.
//  - Each SIGHUP taken: info "Received SIGHUP, reloading configuration...",
//    then configLoader(); on error, error "Failed to reload configuration"
//    with the error and the logger untouched; on success
//    Global().Reload(cfg). Reloads run one after another on the task's
//    thread; any number of SIGHUPs during one reload give one more reload.
//  - When ctx stops, the task closes its signalfd (SIGHUP is no longer
//    taken) and its thread ends; a pending SIGHUP may still be taken first,
//    so at most one more reload runs.
//  - Stop() (or the destructor) wakes the task, joins its thread and then
//    unblocks SIGHUP in the calling thread: from then on SIGHUP has its
//    default effect again (it ends the process), a pending one at once.
//    Call it from the main thread, on the way out, after ctx has stopped.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "log/logger.h"
#include "log/logging_config.h"
#include "log/signals.h"

namespace tallowgate::log {

class ReloadTask {
 public:
  ~ReloadTask();
  // See the contract above. Idempotent.
  void Stop();

 private:
  friend Result<std::unique_ptr<ReloadTask>> HandleSIGHUP(std::stop_token, std::function<Result<LoggingConfig>()>);
  std::unique_ptr<SignalWatch> watch_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
  std::thread thread_;
  bool stopped_ = false;
};

// Starts the reload task and returns at once. Fails when the kernel refuses
// a signalfd or eventfd.
Result<std::unique_ptr<ReloadTask>> HandleSIGHUP(std::stop_token ctx,
                                                 std::function<Result<LoggingConfig>()> configLoader);

}  // namespace tallowgate::log
