/*
 * Decodes the "routes" mapping into a RoutesConfig and checks the rules between its keys.
 * DecodeRoutes walks each pair, keeps defaults where a value is null, and hands protocol, grace
 * and state_file to their own readers, whose failures are wrapped as "invalid routes.<key>".
 * Validate runs afterwards over the finished record, so the order of keys in the file never
 * affects the cross-key rules, and it is the only part that touches the file system.
 */
#include "config/routes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "base/quote.h"
#include "config/hooks.h"
#include "config/yaml_read.h"

namespace tallowgate::config {
namespace {

// The kernel's own route protocols (linux/rtnetlink.h): RTPROT_UNSPEC,
// RTPROT_REDIRECT, RTPROT_KERNEL, RTPROT_STATIC. Routes of these come from
// the kernel or from an administrator; the relay must not claim them.
const char* ReservedProtocolName(uint64_t protocol) {
  // 3 is absent from this list on purpose: it is the default boot protocol and passes here.
  switch (protocol) {
    case 0: return "unspec";
    case 1: return "redirect";
    case 2: return "kernel";
    case 4: return "static";
    default: return nullptr;
  }
}

// A reserved number is named before the range is checked, so 4 fails as "static" and 256 fails as
// above 255; 3 and 5 to 255 pass.
Result<uint8_t> DecodeProtocol(const YAML::Node& node) {
  auto value = yamlread::Unsigned(node, 32);
  if (!value) return Fail(value.error());
  if (const char* name = ReservedProtocolName(*value))
    return Fail(fmt::format("protocol {} ({}) is reserved by the kernel; use 3 or a number from 5 to 255", *value, name));
  if (*value > 255) return Fail(fmt::format("protocol {} is above 255; use 3 or a number from 5 to 255", *value));
  return static_cast<uint8_t>(*value);
}

Result<uint32_t> DecodeGrace(const YAML::Node& node) {
  auto value = yamlread::Unsigned(node, 32);
  if (!value) return Fail(value.error());
  // 0 is allowed; 86400 passes and 86401 fails, so the cast below loses nothing.
  if (*value > MaxRouteGrace)
    return Fail(fmt::format("{} seconds is more than the maximum of {}", *value, MaxRouteGrace));
  return static_cast<uint32_t>(*value);
}

// An empty text comes back empty; otherwise the path must start with "/" and must not end with
// one, so "/var/lib/" fails while "/var/lib/routes" passes.
Result<std::string> DecodeStateFile(const YAML::Node& node) {
  auto text = yamlread::Text(node);
  if (!text) return Fail(text.error());
  if (text->empty()) return std::move(*text);  // "": no state file, like an absent key
  if (!text->starts_with('/')) return Fail(fmt::format("{} is not an absolute path", Quote(*text)));
  if (text->back() == '/') return Fail(fmt::format("{} names a folder, not a file", Quote(*text)));
  return std::move(*text);
}

}  // namespace

Result<RoutesConfig> DecodeRoutes(const YAML::Node& node) {
  RoutesConfig out;
  Status st = yamlread::ForEachPair(node, "the routes settings", [&](const std::string& key,
                                                                       const YAML::Node& value) -> Status {
    // Every failure below names its key, as in "invalid routes.grace".
    const auto invalid = [&](const Error& cause) { return Fail(cause.Wrap(fmt::format("invalid routes.{}", key))); };
    if (key == "protocol") {
      // A null value here, as under each known key, keeps the default.
      if (value.IsNull()) return {};
      auto protocol = DecodeProtocol(value);
      if (!protocol) return invalid(protocol.error());
      out.Protocol = *protocol;
    } else if (key == "expire") {
      if (value.IsNull()) return {};
      auto expire = yamlread::Bool(value);
      if (!expire) return invalid(expire.error());
      out.Expire = *expire;
    } else if (key == "grace") {
      if (value.IsNull()) return {};
      auto grace = DecodeGrace(value);
      if (!grace) return invalid(grace.error());
      out.Grace = *grace;
    } else if (key == "state_file") {
      if (value.IsNull()) return {};
      auto path = DecodeStateFile(value);
      if (!path) return invalid(path.error());
      // An empty path leaves StateFile unset, as if the key were absent.
      if (!path->empty()) out.StateFile = std::move(*path);
    } else {
      // Unlike the top level, a misspelt key here would quietly turn off
      // the expiry or the state file the operator asked for.
      return Fail(yamlread::At(node, fmt::format("unknown key {} in routes (known: protocol, expire, grace, state_file)",
                                                 Quote(key))));
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

Status RoutesConfig::Validate() const {
  if (StateFile && !OwnProtocol())
    return Fail("routes.state_file needs a routes.protocol of the relay's own (5 to 255): the start-up sweep removes "
                "every route of that protocol");
  if (Expire && !OwnProtocol())
    return Fail("routes.expire needs a routes.protocol of the relay's own (5 to 255): expiry must never remove "
                "an administrator's route");
  if (StateFile && !Expire) return Fail("routes.state_file needs routes.expire: true");
  if (StateFile) {
    // The folder is the text before the last "/", but at least one character: "/var/lib/tg/routes"
    // gives "/var/lib/tg" and "/routes" gives "/".
    const std::string folder = StateFile->substr(0, std::max<size_t>(StateFile->rfind('/'), 1));
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      // errno is saved at once, before formatting the message could change it.
      const int err = errno;
      return Fail(Error::FromErrno(err, fmt::format("routes.state_file {}: folder {}: {}", Quote(*StateFile), folder,
                                                    std::strerror(err))));
    }
    if (!S_ISDIR(st.st_mode))
      return Fail(fmt::format("routes.state_file {}: {} is not a folder", Quote(*StateFile), folder));
    // A path that does not exist yet passes; only an existing folder at that path fails.
    if (::stat(StateFile->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return Fail(fmt::format("routes.state_file {} is a folder, not a file", Quote(*StateFile)));
  }
  return {};
}

}  // namespace tallowgate::config
