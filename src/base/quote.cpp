/*
 * Turns arbitrary bytes into a double-quoted, escaped string for messages. Quote decodes UTF-8 one
 * rune at a time with DecodeRune and either copies the bytes or escapes them. NeedsQuoting is a
 * quicker byte-level test for log values.
 */
#include "base/quote.h"

#include "base/utf8.h"

#include <cstdint>

namespace tallowgate {
namespace {

const char kHex[] = "0123456789abcdef";

bool PrintableRune(uint32_t r) {
  // ASCII controls, DEL, C1 controls and a few invisible format characters are escaped.
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD || r == 0xFEFF || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E))
    return false;  // invisible format characters
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    const size_t n = DecodeRune(s, i, &r);
    // An invalid byte is escaped alone and the scan moves on by one byte, so the next valid
    // sequence is still decoded.
    if (n == 0) {
      const uint8_t c = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (PrintableRune(r)) {
          // The original bytes of a printable rune are copied unchanged.
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 15]);
        } else if (r < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
        } else {
          out += "\\U";
          // Runes above U+FFFF take eight hex digits.
          for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

bool NeedsQuoting(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // This checks bytes, not runes, so any non-ASCII byte counts as needing quotes.
    if (c <= ' ' || c > '~' || c == '"' || c == '\\') return true;
  }
  return false;
}

}  // namespace tallowgate
