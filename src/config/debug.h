// The "debug" key of the configuration file and the logging settings
// derived from it.
//
//   debug: true                      legacy form
//   debug: {level: info, format: json, timestamps: false,
//           file_locations: true, categories: {dhcpv4.relay: trace}}
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "log/logging_config.h"

namespace tallowgate::config {

// Level names and formats are passed to the logger as written; the logger
// decides what they mean (an unknown level reads as warn there).
using LogLevel = std::string;
using OutputFormat = std::string;

struct StructuredDebugConfig {
  LogLevel Level = "warn";
  OutputFormat Format = "pretty";  // only "json" means anything: the JSON layout
  bool Timestamps = true;
  bool FileLocations = false;
  // category ("dhcpv4.relay") -> level; without effect (config.h)
  std::map<std::string, LogLevel> Categories;
};

struct DebugConfig {
  bool Legacy = false;         // written as a single boolean
  bool LegacyEnabled = false;  // that boolean
  std::optional<StructuredDebugConfig> Structured;  // written as a mapping

  // Never fails. Legacy true: "debug"; legacy false, absent or null: "warn";
  // both with the console layout, timestamps on, no caller locations.
  log::LoggingConfig ToLoggingConfig() const;
};

// The level first, then "target=level" for each category, joined by ",".
std::string ToFilterDirectives(const StructuredDebugConfig& cfg);

// "tallowgate..." unchanged; anything else becomes "tallowgate/" followed by
// the category with every "." replaced by "/".
std::string CategoryToTarget(std::string_view category);

}  // namespace tallowgate::config
