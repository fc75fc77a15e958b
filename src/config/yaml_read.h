// Internal to the config module: strict readers from yaml-cpp nodes to the
// value types of the configuration file, and the checks yaml-cpp leaves
// out (repeated mapping keys). Every function here returns errors as
// values; yaml-cpp exceptions are caught before they leave this module.
//
// Reader errors name the line of the offending node ("line 3: cannot decode
// \"-1\" into an unsigned 32-bit integer"); callers wrap them as they see fit.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"

namespace tallowgate::config::yamlread {

// Node-kind codes used in "got %v" messages: sequence 2, mapping 4, scalar 8.
int KindCode(const YAML::Node& node);

// "line N: <what>", N counted from 1.
Error At(const YAML::Node& node, std::string_view what);

// Parses the first YAML document of text. An empty text (or one holding only
// comments) gives a null node. Repeated keys in any mapping of that document
// are an error.
Result<YAML::Node> LoadFirstDocument(std::string_view text);

// The scalar's text exactly as written; null gives the empty text.
Result<std::string> Text(const YAML::Node& node);

// A plain YAML integer that fits in `bits` bits: decimal (leading zeros read
// as decimal), 0x hexadecimal or 0o octal, an optional "+". No sign "-", no
// fractions, no quoted text.
Result<uint64_t> Unsigned(const YAML::Node& node, int bits);

// YAML 1.1 booleans: true/false and y/yes/on, n/no/off in their three cases.
Result<bool> Bool(const YAML::Node& node);

// An IP address by the text forms of base/ipaddr.h; the empty text gives the
// absent address.
Result<IPAddr> Address(const YAML::Node& node);

// A sequence of texts; null gives an empty list, a null element the empty
// text.
Result<std::vector<std::string>> TextList(const YAML::Node& node);

// A sequence of unsigned 16-bit numbers; null gives an empty list.
Result<std::vector<uint16_t>> Uint16List(const YAML::Node& node);

// A mapping of text keys to text values; null gives an empty table, a null
// value the empty text.
Result<std::map<std::string, std::string>> TextTable(const YAML::Node& node);

// Calls visit(key text, value node) for every pair of a mapping in the order
// written; stops at the first error. Keys must be scalars (null keys read as
// the empty text); the merge key "<<" is refused. `into` names the target in
// the error for a non-mapping.
Status ForEachPair(const YAML::Node& node, std::string_view into,
                   const std::function<Status(const std::string&, const YAML::Node&)>& visit);

}  // namespace tallowgate::config::yamlread
