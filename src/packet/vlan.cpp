#include "packet/vlan.h"

#include <charconv>

#include "base/customer_link.h"

namespace tallowgate::packet {

std::string VlanTag::String() const {
  char text[16];  // "65535.65535"
  char* end = std::to_chars(text, text + sizeof text, Outer).ptr;
  if (!IsSingleTag()) {
    *end++ = '.';
    end = std::to_chars(end, text + sizeof text, Inner).ptr;
  }
  return std::string(text, end);
}

namespace {

// One or more ASCII digits and nothing else, value at most 65535.
std::optional<uint16_t> ParseVlanField(std::string_view field) {
  if (field.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<VlanTag> ParseInterfaceName(std::string_view name) {
  if (!name.starts_with(kCustomerLinkPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kCustomerLinkPrefix.size());
  std::string_view outerText = rest, innerText;
  bool hasInner = false;
  if (size_t dot = rest.find('.'); dot != std::string_view::npos) {
    outerText = rest.substr(0, dot);
    innerText = rest.substr(dot + 1);
    hasInner = true;
  }
  auto outer = ParseVlanField(outerText);
  if (!outer) return std::nullopt;
  if (!hasInner) return VlanTag{*outer, NoVlanTag};
  auto inner = ParseVlanField(innerText);  // a further "." is not a digit
  if (!inner) return std::nullopt;
  return VlanTag{*outer, *inner};
}

std::string MakeCircuitId(std::string_view siteId, std::string_view downstreamIface, VlanTag tag) {
  std::string text;
  text.reserve(siteId.size() + downstreamIface.size() + 2 + 17);
  text.append(siteId).append("/").append(downstreamIface).append("/").append(CustomerLinkName(tag.Outer, tag.Inner));
  return text;
}

std::optional<CircuitId> SplitCircuitId(std::string_view text) {
  std::string_view segments[3];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    if (count == 3) return std::nullopt;
    segments[count++] = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  CircuitId id;
  switch (count) {
    case 1:
      id.InterfaceName = segments[0];
      break;
    case 2:
      id.SiteID = segments[0];
      id.InterfaceName = segments[1];
      break;
    default:
      id.SiteID = segments[0];
      id.DownstreamIface = segments[1];
      id.InterfaceName = segments[2];
      break;
  }
  return id;
}

}  // namespace tallowgate::packet
