/*
 * Decodes the "debug" value into a DebugConfig and turns that record into the logger's settings.
 * DecodeDebug picks the form by node kind: a mapping goes through DecodeStructured, a scalar must
 * read as a boolean, and anything else fails. ToLoggingConfig then reads whichever form was set,
 * and ToFilterDirectives with CategoryToTarget builds the filter text from a structured level and
 * its category table.
 */
#include "config/debug.h"

#include <fmt/format.h>

#include "config/hooks.h"
#include "config/yaml_read.h"

namespace tallowgate::config {
namespace {

Status DecodeStructured(const YAML::Node& node, StructuredDebugConfig& out) {
  return yamlread::ForEachPair(node, "debug settings", [&](const std::string& key, const YAML::Node& value) -> Status {
    // A null value under any key leaves that field's default, so "level: ~" stays "warn".
    if (value.IsNull()) return {};  // keeps the default
    if (key == "level" || key == "format") {
      auto text = yamlread::Text(value);
      if (!text) return Fail(text.error());
      (key == "level" ? out.Level : out.Format) = std::move(*text);
    } else if (key == "timestamps" || key == "file_locations") {
      auto b = yamlread::Bool(value);
      if (!b) return Fail(b.error());
      (key == "timestamps" ? out.Timestamps : out.FileLocations) = *b;
    } else if (key == "categories") {
      auto table = yamlread::TextTable(value);
      if (!table) return Fail(table.error());
      out.Categories = std::move(*table);
    }
    return {};  // other keys are ignored
  });
}

}  // namespace

// A mapping sets only Structured and a scalar sets only Legacy, so at most one form is ever filled
// in.
Result<DebugConfig> DecodeDebug(const YAML::Node& node) {
  DebugConfig out;
  if (node.IsMap()) {
    StructuredDebugConfig structured;
    if (Status st = DecodeStructured(node, structured); !st) return Fail(st.error());
    out.Structured = std::move(structured);
    return out;
  }
  if (node.IsScalar()) {
    auto b = yamlread::Bool(node);
    // A scalar that is not a boolean, such as "debug: yes please", fails with the boolean reader's
    // reason wrapped.
    if (!b) return Fail(b.error().Wrap("debug must be boolean or object"));
    out.Legacy = true;
    out.LegacyEnabled = *b;
    return out;
  }
  return Fail(fmt::format("debug must be boolean or object, got {}", yamlread::KindCode(node)));
}

log::LoggingConfig DebugConfig::ToLoggingConfig() const {
  log::LoggingConfig out;
  out.FilterDirectives = "warn";
  out.WithTimestamps = true;
  // Legacy is tested first; with neither form set, the starting values (warn, timestamps) are
  // returned.
  if (Legacy) {
    out.FilterDirectives = LegacyEnabled ? "debug" : "warn";
  } else if (Structured) {
    out.FilterDirectives = ToFilterDirectives(*Structured);
    out.JSONOutput = Structured->Format == "json";
    out.WithTimestamps = Structured->Timestamps;
    out.WithFileLocations = Structured->FileLocations;
  }
  return out;
}

std::string ToFilterDirectives(const StructuredDebugConfig& cfg) {
  std::string out = cfg.Level;
  // The map yields categories in name order, so {dhcpv4.relay: trace} under level info gives
  // "info,tallowgate/dhcpv4/relay=trace".
  for (const auto& [category, level] : cfg.Categories) {
    out += ',';
    out += CategoryToTarget(category);
    out += '=';
    out += level;
  }
  return out;
}

std::string CategoryToTarget(std::string_view category) {
  // Any category beginning with that text is kept whole, dots included.
  if (category.starts_with("tallowgate")) return std::string(category);
  std::string out = "tallowgate/";
  for (char c : category) out.push_back(c == '.' ? '/' : c);
  return out;
}

}  // namespace tallowgate::config
