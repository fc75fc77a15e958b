// Reloading the logging settings on SIGHUP.
//
// Contract:
//  - SIGHUP must be blocked in every thread (BlockShutdownAndReloadSignals,
//    signals.h). A SIGHUP that arrives before HandleSIGHUP stays pending and
//    starts one reload as soon as the task runs.
//  - Each SIGHUP taken: info "Received SIGHUP, reloading configuration...",
//    then configLoader(); on error, error "Failed to reload configuration"
//    with the error and the logger untouched; on success
//    log::Global().Reload(cfg). Reloads run one after another on the task's
//    thread; any number of SIGHUPs during one reload give one more reload.
//  - When ctx stops, the task closes its signalfd (from then on SIGHUP
//    stays pending, untaken) and its thread ends; a pending SIGHUP may
//    still be taken first, so at most one more reload runs.
//  - Stop() (or the destructor) wakes the task and waits for its thread at
//    most the given bound: a reload stuck in the loader (a configuration
//    file on a hung mount, a FIFO without writer) cannot hold the
//    shutdown. Past the bound the thread is left to finish on its own
//    (warn "Reload still running at shutdown, not waiting for it"); it
//    owns everything it touches. SIGHUP stays blocked: a SIGHUP that
//    arrives with or after the shutdown signal is never taken and never
//    ends the process, which leaves with its own exit status.
//    Call it on the way out, after ctx has stopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "log/logger.h"
#include "log/logging_config.h"
#include "process/signals.h"

namespace tallowgate::process {

// Reads the configuration again and returns its logging settings; runs on
// the reload task's thread.
using LoggingLoader = std::function<Result<log::LoggingConfig>()>;

// How long Stop waits for a reload in progress.
inline constexpr std::chrono::milliseconds kReloadStopBound{2000};

class ReloadTask {
 public:
  ~ReloadTask();
  // See the contract above. Idempotent. Returns false when the thread was
  // still busy at the bound and was left running.
  bool Stop(std::chrono::milliseconds bound = kReloadStopBound);

 private:
  friend Result<std::unique_ptr<ReloadTask>> HandleSIGHUP(std::stop_token, LoggingLoader);
  // Shared with the thread, which may outlive the task.
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> onStop_;
  std::thread thread_;
  bool stopped_ = false;
};

// Starts the reload task and returns at once. Fails when the kernel refuses
// a signalfd or eventfd.
Result<std::unique_ptr<ReloadTask>> HandleSIGHUP(std::stop_token ctx, LoggingLoader configLoader);

}  // namespace tallowgate::process
