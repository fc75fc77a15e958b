// Internal to the config module: the decoding hooks of the value types that
// read themselves from a YAML node. None is called for a null node.
#pragma once

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "base/hwaddr.h"
#include "config/debug.h"
#include "config/routes.h"
#include "config/vlanspec.h"

namespace tallowgate::config {

// "mac": text in one of the hardware address forms; a text that reads as
// none fails quoting it.
Result<HardwareAddr> DecodeMAC(const YAML::Node& node);

// A value of "giaddr_map" or "giaddr_map_v6": a sequence of "custs.N" or a
// mapping {vlan_range|outer_vlan_range: [start, end]}.
Result<VlanSpec> DecodeVlanSpec(const YAML::Node& node);

// "debug": a boolean (legacy) or a mapping (structured).
Result<DebugConfig> DecodeDebug(const YAML::Node& node);

// "routes": a mapping of protocol, expire, grace and state_file; any other
// key, a reserved protocol, a grace out of range or a relative state file
// fails naming the key.
Result<RoutesConfig> DecodeRoutes(const YAML::Node& node);

}  // namespace tallowgate::config
