/*
 * Converts link-layer addresses between text and bytes. ParseMAC takes the separator from a fixed
 * position, walks groups of fixed width and turns each pair of hex digits into one byte with Hex.
 * It keeps the result only when it is 6, 8 or 20 bytes long. MacString writes bytes back in colon
 * form only.
 */
#include "base/hwaddr.h"

namespace tallowgate {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidLength(size_t n) { return n == 6 || n == 8 || n == 20; }

}  // namespace

Result<HardwareAddr> ParseMAC(std::string_view s) {
  const auto invalid = [&] { return Fail("address " + std::string(s) + ": invalid MAC address"); };
  HardwareAddr out;
  // 14 is the shortest accepted text, six bytes in dotted form: "xxxx.xxxx.xxxx".
  if (s.size() < 14) return invalid();
  // Two-digit groups put their separator at s[2] and four-digit groups put theirs at s[4]. A text
  // that mixes separators fails later at the per-group separator check.
  const char sep = s[2] == ':' || s[2] == '-' ? s[2] : (s[4] == '.' ? '.' : 0);
  if (!sep) return invalid();
  const size_t group = sep == '.' ? 4 : 2;
  // Groups of `group` hex digits, each followed by sep except the last.
  if ((s.size() + 1) % (group + 1) != 0) return invalid();
  // For example, "01:23:45:67:89:ab" has 17 characters, which gives (17+1)/3 = 6 groups.
  const size_t groups = (s.size() + 1) / (group + 1);
  for (size_t g = 0; g < groups; ++g) {
    const size_t at = g * (group + 1);
    if (g + 1 < groups && s[at + group] != sep) return invalid();
    // Each four-digit group yields two bytes, so "0123.4567.89ab" yields 6 bytes.
    for (size_t k = 0; k < group; k += 2) {
      int hi = Hex(s[at + k]), lo = Hex(s[at + k + 1]);
      if (hi < 0 || lo < 0) return invalid();
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
  }
  // A well-formed text of any other size is still rejected here, for example seven colon-separated
  // pairs.
  if (!ValidLength(out.size())) return invalid();
  return out;
}

std::string MacString(std::span<const uint8_t> addr) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < addr.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[addr[i] >> 4]);
    out.push_back(kHex[addr[i] & 15]);
  }
  return out;
}

}  // namespace tallowgate
