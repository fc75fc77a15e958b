// Turning the logging settings into the process-wide logger.
//
// Start-up calls InitConsole first (console layout on standard error,
// everything from trace up), then Init with the settings derived from the
// configuration file; from then on lines go to standard output through the
// non-blocking sink (nonblock.h). The SIGHUP reload task calls
// Global().Reload (reload.h).
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "log/log.h"
#include "log/logging_config.h"

namespace tallowgate::log {

// What a filter directive text says: pieces split at ",", trimmed, empty
// ones skipped; a bare level sets the global level (the last one wins,
// warn when there is none); "target=level" (split at the first "=", both
// sides trimmed) records a per-target level.
struct FilterDirectives {
  Level Global = Level::kWarn;
  std::map<std::string, Level, std::less<>> Targets;
};
FilterDirectives ParseFilterDirectives(std::string_view text);

// The relay's logging state; one per process (Global).
class Logger {
 public:
  // Applies cfg: the minimum level from the directives, the layout
  // (JSON when JSONOutput, console otherwise, both on the stdout sink),
  // timestamps, caller locations (which bring timestamps with them), and
  // installs the new logger atomically. Concurrent calls serialise. Never
  // fails. Any thread.
  void Configure(const LoggingConfig& cfg);
  // Configure, then logs info "Logging configuration reloaded" through
  // the new logger.
  void Reload(const LoggingConfig& cfg);

  LoggingConfig Config() const;
  Level GlobalLevel() const;
  // Recorded but not consulted: no event carries a target, so filtering
  // uses the global level alone.
  std::map<std::string, Level, std::less<>> CategoryLevels() const;

 private:
  mutable std::shared_mutex mu_;
  LoggingConfig config_;
  Level globalLevel_ = Level::kWarn;
  std::map<std::string, Level, std::less<>> categoryLevel_;
};

// Creates the process-wide Logger on the first call, then configures it
// with cfg (every call).
void Init(const LoggingConfig& cfg);
// The process-wide Logger; when Init never ran, first Init with "warn",
// console layout, timestamps on, no caller.
Logger& Global();

// Installs the initial console logger: console layout written straight to
// standard error, times as 9:07PM, no caller, and sets the minimum level
// to trace. main calls it before anything else logs.
void InitConsole();

}  // namespace tallowgate::log
