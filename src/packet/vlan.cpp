/*
 * Builds and reads the VLAN text, customer interface names and circuit-ID texts. The writers fill
 * a caller's buffer and return the end pointer, so WriteCircuitId can chain site ID, downstream
 * interface, link prefix and WriteVlanText. CircuitIdLength has to count exactly the bytes
 * WriteCircuitId writes, because MakeCircuitId sizes its string from it before writing into it.
 * Reading goes the other way: SplitCircuitIdView cuts the text at "/", and callers pass the name
 * segment to ParseInterfaceName.
 */
#include "packet/vlan.h"

#include <charconv>
#include <cstring>

#include "base/customer_link.h"

namespace tallowgate::packet {

namespace {

// Decimal digits of value at out, without leading zeros; returns the end.
// At most 5 bytes.
uint8_t* WriteDecimal(uint16_t value, uint8_t* out) {
  char* text = reinterpret_cast<char*>(out);
  // Five bytes hold any uint16_t (65535 has five digits), so to_chars always has room and ptr is
  // the end of the digits.
  return reinterpret_cast<uint8_t*>(std::to_chars(text, text + 5, value).ptr);
}

size_t DecimalLength(uint16_t value) {
  size_t n = 1;
  // Counts one digit per division by ten: 4095 goes 4095, 409, 40, 4, giving 4.
  for (; value >= 10; value /= 10) ++n;
  return n;
}

}  // namespace

uint8_t* WriteVlanText(VlanTag tag, uint8_t* out) {
  out = WriteDecimal(tag.Outer, out);
  // An Inner of 0 writes nothing more: {100, 0} gives "100" and {100, 200} gives "100.200".
  if (!tag.IsSingleTag()) {
    *out++ = '.';
    out = WriteDecimal(tag.Inner, out);
  }
  return out;
}

std::string VlanTag::String() const {
  // 11 bytes is five digits, a dot and five digits, the longest WriteVlanText can produce.
  uint8_t text[kMaxVlanTextLength];
  const uint8_t* end = WriteVlanText(*this, text);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(end - text));
}

namespace {

// One or more ASCII digits and nothing else, value at most 65535.
std::optional<uint16_t> ParseVlanField(std::string_view field) {
  if (field.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // The check runs after each digit, so value never goes past 65535*10+9 and uint32_t cannot
    // overflow. Leading zeros pass ("007" is 7), and "65536" fails.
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
  // Splits at the first dot only. In "custs.100.200.300" the inner text is "200.300", which fails
  // on its dot. "custs.100." leaves an empty inner text, which fails. "custs.100.0" reads back as
  // single-tagged.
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

// siteId "/" downstreamIface "/" CustomerLinkName(tag.Outer, tag.Inner):
// the link name's prefix and its VLAN text, which is VlanTag::String()
// (both leave the inner id out exactly when it is 0).
size_t CircuitIdLength(std::string_view siteId, std::string_view downstreamIface, VlanTag tag) {
  // For site "s1", interface "eth1" and tag {100, 200} this is 2+1+4+1, plus the prefix size, plus
  // 3+1+3.
  size_t n = siteId.size() + 1 + downstreamIface.size() + 1 + kCustomerLinkPrefix.size() + DecimalLength(tag.Outer);
  if (!tag.IsSingleTag()) n += 1 + DecimalLength(tag.Inner);
  return n;
}

namespace {

uint8_t* WriteText(std::string_view text, uint8_t* out) {
  // memcpy is skipped for empty text, whose data pointer may be null.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

uint8_t* WriteCircuitId(std::string_view siteId, std::string_view downstreamIface, VlanTag tag, uint8_t* out) {
  out = WriteText(siteId, out);
  *out++ = '/';
  out = WriteText(downstreamIface, out);
  *out++ = '/';
  out = WriteText(kCustomerLinkPrefix, out);
  return WriteVlanText(tag, out);
}

std::string MakeCircuitId(std::string_view siteId, std::string_view downstreamIface, VlanTag tag) {
  // The string is filled with NULs and then overwritten in place, so its length must equal what
  // WriteCircuitId writes.
  std::string text(CircuitIdLength(siteId, downstreamIface, tag), '\0');
  WriteCircuitId(siteId, downstreamIface, tag, reinterpret_cast<uint8_t*>(text.data()));
  return text;
}

std::optional<CircuitIdView> SplitCircuitIdView(std::string_view text) {
  std::string_view segments[3];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    // The check comes before the store. "a/b/c" stores three segments and breaks. "a/b/c/d"
    // returns here while it looks for a fourth.
    if (count == 3) return std::nullopt;
    // With npos as the length, substr takes the rest of the text.
    segments[count++] = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // count is at least 1, because the first pass always stores a segment. Empty text gives one
  // empty InterfaceName.
  switch (count) {
    case 1:
      return CircuitIdView{{}, {}, segments[0]};
    case 2:
      return CircuitIdView{segments[0], {}, segments[1]};
    default:
      return CircuitIdView{segments[0], segments[1], segments[2]};
  }
}

std::optional<CircuitId> SplitCircuitId(std::string_view text) {
  auto view = SplitCircuitIdView(text);
  if (!view) return std::nullopt;
  // Copies the views into owned strings, so the result does not depend on text living on.
  return CircuitId{std::string(view->SiteID), std::string(view->DownstreamIface), std::string(view->InterfaceName)};
}

}  // namespace tallowgate::packet
