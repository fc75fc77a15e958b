/*
 * Writes and reads the route state file's line format. Each line is either a '+' put of a full
 * record or a '-' removal of a prefix, with fields split by single spaces, awkward bytes written
 * as %XX, and a CRC-32 of the text at the end. ParseRouteState replays the lines in order into a
 * map keyed by RouteKey, so a later put or removal of the same destination overrides earlier ones.
 * Lines that fail to read, a torn last line, and lines after a header of another version are
 * counted as skipped rather than failing the load.
 */
#include "relay/route_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

namespace tallowgate::relay {
namespace {

constexpr std::string_view kHeaderName = "tallowgate-route-state";

// CRC-32 (IEEE 802.3, reflected 0xEDB88320), the checksum of zlib and
// Ethernet: catches torn lines and blocks of zeros a crash can leave.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

uint32_t Crc32(std::string_view text) {
  uint32_t c = 0xFFFFFFFFu;
  // Processes one byte per table lookup, low bits first, as the reflected table requires.
  for (unsigned char b : text) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Space, control bytes, bytes above '~' and '%' itself are escaped, so a written field never
// contains a space and Fields can split on single spaces.
bool NeedsEscape(unsigned char c) { return c <= ' ' || c > '~' || c == '%'; }

void AppendEscaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (NeedsEscape(c))
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    else
      out.push_back(static_cast<char>(c));
  }
}

std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    unsigned value = 0;
    // Two characters must follow '%': for "a%4" at i=1, i+2 is 3, which is not below the size of
    // 3, so the string fails.
    if (i + 2 >= text.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // The end check rejects a '%' followed by only one hex digit, as in "%4G", where from_chars
    // stops at G.
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

void AppendAddress(std::string& out, const std::optional<IPAddr>& addr) {
  // Absent and invalid addresses are both written as '-', which OptionalAddress reads back as
  // absent.
  if (!addr || !addr->IsValid()) {
    out += '-';
    return;
  }
  AppendEscaped(out, addr->WithoutZone().String());
}

void AppendPrefix(std::string& out, const IPAddr& prefix, int prefixLen) {
  AppendEscaped(out, prefix.WithoutZone().String());
  fmt::format_to(std::back_inserter(out), "/{}", prefixLen);
}

// Ends a line: " crc\n", the checksum over everything before the space.
std::string Seal(std::string line) {
  const uint32_t crc = Crc32(line);
  // Always eight lowercase hex digits, the exact width ReadChange demands.
  fmt::format_to(std::back_inserter(line), " {:08x}\n", crc);
  return line;
}

template <typename T>
std::optional<T> Number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range input, such as 70000 for uint16_t, fails with result_out_of_range, and trailing
  // bytes fail the end check.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<IPAddr> Address(std::string_view field) {
  auto text = Unescape(field);
  // An empty field, or one that unescapes to nothing, is not an address.
  if (!text || text->empty()) return std::nullopt;
  auto addr = IPAddr::Parse(*text);
  if (!addr) return std::nullopt;
  return *addr;
}

// "-" or an address; nullopt-of-nullopt means the field does not read.
std::optional<std::optional<IPAddr>> OptionalAddress(std::string_view field) {
  // Only a literal '-' means absent; any other text must parse as an address.
  if (field == "-") return std::optional<IPAddr>();
  auto addr = Address(field);
  if (!addr) return std::nullopt;
  return std::optional<IPAddr>(*addr);
}

struct Prefix {
  IPAddr Address;
  int Length = 0;
};

std::optional<Prefix> ReadPrefix(std::string_view field) {
  const size_t slash = field.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = Address(field.substr(0, slash));
  auto len = Number<int>(field.substr(slash + 1));
  if (!addr || !len || *len < 0 || *len > (addr->Is4() ? 32 : 128)) return std::nullopt;
  return Prefix{*addr, *len};
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Using <= keeps a trailing empty field: "a b " yields three fields, the last empty, and an
  // empty line yields one, so f[0] always exists.
  while (start <= line.size()) {
    size_t space = line.find(' ', start);
    if (space == std::string_view::npos) space = line.size();
    fields.push_back(line.substr(start, space - start));
    start = space + 1;
  }
  return fields;
}

// One change: a put (record set) or a removal (record empty).
struct Change {
  RouteKey Key;
  std::optional<RouteRecord> Record;
};

std::optional<Change> ReadChange(std::string_view line) {
  const size_t lastSpace = line.rfind(' ');
  if (lastSpace == std::string_view::npos) return std::nullopt;
  auto crc = line.substr(lastSpace + 1);
  uint32_t want = 0;
  auto [end, ec] = std::from_chars(crc.data(), crc.data() + crc.size(), want, 16);
  if (crc.size() != 8 || ec != std::errc() || end != crc.data() + crc.size()) return std::nullopt;
  const std::string_view body = line.substr(0, lastSpace);
  // A changed byte anywhere in the body fails here, and the caller counts the line as skipped.
  if (Crc32(body) != want) return std::nullopt;

  const std::vector<std::string_view> f = Fields(body);
  // A removal has exactly two fields, the '-' and the prefix.
  if (f[0] == "-" && f.size() == 2) {
    auto prefix = ReadPrefix(f[1]);
    if (!prefix) return std::nullopt;
    return Change{RouteKey::Of(prefix->Address, prefix->Length), std::nullopt};
  }
  // A put has exactly ten fields, in the order FormatRoutePut writes them.
  if (f[0] != "+" || f.size() != 10) return std::nullopt;
  auto prefix = ReadPrefix(f[1]);
  auto iface = Unescape(f[2]);
  auto outer = Number<uint16_t>(f[3]);
  auto inner = Number<uint16_t>(f[4]);
  auto custMTU = Number<int>(f[5]);
  auto clientMTU = Number<int>(f[6]);
  // The outer optional left empty means the field did not read; an empty inner optional means '-',
  // no deadline.
  std::optional<std::optional<int64_t>> deadline;
  if (f[7] == "-")
    deadline = std::optional<int64_t>();
  else if (auto d = Number<int64_t>(f[7]))
    deadline = std::optional<int64_t>(*d);
  auto gateway = OptionalAddress(f[8]);
  auto source = OptionalAddress(f[9]);
  // Every field must read, and the interface must also be non-empty after unescaping.
  if (!prefix || !iface || iface->empty() || !outer || !inner || !custMTU || !clientMTU || !deadline || !gateway ||
      !source)
    return std::nullopt;
  RouteRecord record;
  record.Prefix = prefix->Address;
  record.PrefixLen = prefix->Length;
  record.Gateway = *gateway;
  record.PreferredSource = *source;
  record.Interface = std::move(*iface);
  record.Tag = packet::VlanTag{*outer, *inner};
  record.MTU = netlink::MTUConfig{*custMTU, *clientMTU};
  record.Deadline = *deadline;
  return Change{RouteKey::Of(record.Prefix, record.PrefixLen), std::move(record)};
}

}  // namespace

void NormalizeRoutePrefix(IPAddr& prefix, int& prefixLen) {
  prefix = prefix.Is4In6() ? prefix.Unmap() : prefix.WithoutZone();
  if (prefixLen == 0) prefixLen = prefix.Is4() ? 32 : 128;
}

RouteKey RouteKey::Of(const IPAddr& prefix, int prefixLen) {
  RouteKey key;
  key.Family = prefix.Is4() ? 4 : 6;
  // Clamped so that a length outside 0..255 cannot wrap in uint8_t: 300 becomes 255 and -1 becomes
  // 0.
  key.PrefixLen = static_cast<uint8_t>(std::clamp(prefixLen, 0, 255));
  key.Bytes = prefix.As16();
  return key;
}

std::string FormatRoutePut(const RouteRecord& record) {
  std::string line = "+ ";
  line.reserve(96);
  AppendPrefix(line, record.Prefix, record.PrefixLen);
  line += ' ';
  AppendEscaped(line, record.Interface);
  fmt::format_to(std::back_inserter(line), " {} {} {} {} ", record.Tag.Outer, record.Tag.Inner, record.MTU.CustIfMTU,
                 record.MTU.CustClientIfMTU);
  // The deadline is written as its stored integer, or '-' when absent, which is the form
  // ReadChange's eighth field accepts.
  if (record.Deadline)
    fmt::format_to(std::back_inserter(line), "{}", *record.Deadline);
  else
    line += '-';
  line += ' ';
  AppendAddress(line, record.Gateway);
  line += ' ';
  AppendAddress(line, record.PreferredSource);
  return Seal(std::move(line));
}

std::string FormatRouteRemoval(const IPAddr& prefix, int prefixLen) {
  std::string line = "- ";
  AppendPrefix(line, prefix, prefixLen);
  return Seal(std::move(line));
}

LoadedRoutes ParseRouteState(std::string_view content) {
  LoadedRoutes out;
  std::map<RouteKey, RouteRecord> live;
  bool first = true;
  bool unknownVersion = false;
  while (!content.empty()) {
    const size_t newline = content.find('\n');
    // A last line without its newline is the tail of a write a crash cut
    // short: whatever it holds was never complete.
    const bool torn = newline == std::string_view::npos;
    const std::string_view line = content.substr(0, torn ? content.size() : newline);
    content.remove_prefix(torn ? content.size() : newline + 1);
    if (first) {
      first = false;
      // A header is recognized by its name followed by a space; any text after that, even another
      // version, still makes it a header.
      if (!torn && line.starts_with(kHeaderName) && line.size() > kHeaderName.size() &&
          line[kHeaderName.size()] == ' ') {
        // After a header that differs from kRouteStateHeader, every later line is counted as
        // skipped instead of being read in this format.
        unknownVersion = line != kRouteStateHeader;
        continue;
      }
      // No header (a file damaged at its start): one damaged record, and
      // the lines, this one included, are read as this version. (A torn
      // first line counts once, below.)
      if (!torn) ++out.Skipped;
    }
    ++out.Lines;
    if (torn || unknownVersion) {
      ++out.Skipped;
      continue;
    }
    auto change = ReadChange(line);
    if (!change) {
      ++out.Skipped;
      continue;
    }
    // A later put replaces an earlier one for the same key, a removal erases it, and a removal of
    // an unknown key changes nothing.
    if (change->Record)
      live.insert_or_assign(change->Key, std::move(*change->Record));
    else
      live.erase(change->Key);
  }
  out.Records.reserve(live.size());
  // Records come out in RouteKey order rather than file order, and only the final state of each
  // destination remains.
  for (auto& [key, record] : live) out.Records.push_back(std::move(record));
  return out;
}

}  // namespace tallowgate::relay
