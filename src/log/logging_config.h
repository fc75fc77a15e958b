// The logging settings derived from the configuration file's "debug" key.
#pragma once

#include <string>

namespace tallowgate::log {

struct LoggingConfig {
  std::string FilterDirectives;  // "warn", "debug,tallowgate/dhcpv4=trace", ...
  bool JSONOutput = false;
  bool WithTimestamps = false;
  bool WithFileLocations = false;
};

}  // namespace tallowgate::log
