// The "routes" mapping: how the relay marks the routes it installs, whether
// they follow their leases, and where they are recorded across a reboot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tallowgate::config {

// RTPROT_BOOT: the protocol of the relay's routes without a section.
inline constexpr uint8_t DefaultRouteProtocol = 3;
inline constexpr uint32_t DefaultRouteGrace = 60;
inline constexpr uint32_t MaxRouteGrace = 86400;

struct RoutesConfig {
  uint8_t Protocol = DefaultRouteProtocol;  // "protocol": 3 (boot) or 5..255
  bool Expire = false;                      // "expire"
  uint32_t Grace = DefaultRouteGrace;       // "grace": seconds, 0..MaxRouteGrace
  std::optional<std::string> StateFile;     // "state_file": absolute path, its folder exists

  // The route protocol is the relay's own (not boot), so that a route of
  // that protocol can only be one the relay installed.
  bool OwnProtocol() const { return Protocol != DefaultRouteProtocol; }

  // The rules between the keys, in this order: state_file and expire each
  // need a protocol of the relay's own (the expiry and the start-up sweep
  // remove routes by protocol and must never meet an administrator's),
  // state_file needs expire, and state_file's folder exists while the path
  // itself is no folder. The checks of single values are made while
  // reading.
  Status Validate() const;
};

}  // namespace tallowgate::config
