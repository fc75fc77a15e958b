/*
 * Holds an IP address in one 16-byte array with a family tag and a zone, reads it from text and
 * writes it back. Parse chooses IPv6 or IPv4 by the first ':' or '.' in the text. ParseV4 and
 * ParseV6 do the strict reading and report the reason for a failure through a string that Parse
 * wraps with the quoted input. ParseV6 calls ParseV4 for a dotted tail. The accessors and String
 * test for an IPv4-mapped address against kMappedPrefix and unmap it.
 */
#include "base/ipaddr.h"

#include <cstring>

#include "base/quote.h"

namespace tallowgate {
namespace {

// Ten zero bytes followed by two 0xff bytes: the first 12 bytes of every IPv4-mapped IPv6 address.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error ParseError(std::string_view text, std::string_view why) {
  return Error("ParseAddr(" + Quote(text) + "): " + std::string(why));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal fields 0..255, no leading zeros, nothing else.
std::optional<IPAddr::V4Bytes> ParseV4(std::string_view s, std::string* why) {
  IPAddr::V4Bytes out{};
  size_t field = 0, i = 0;
  while (true) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      *why = "IPv4 field must have at least one digit";
      return std::nullopt;
    }
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      // The check runs on each digit, so a long run of digits cannot overflow: "256" fails at its
      // third digit.
      if (value > 255) {
        *why = "IPv4 field has value >255";
        return std::nullopt;
      }
      ++i;
    }
    // A lone "0" passes, but "01" is rejected.
    if (i - start > 1 && s[start] == '0') {
      *why = "IPv4 field has octet with leading zero";
      return std::nullopt;
    }
    out[field++] = static_cast<uint8_t>(value);
    if (field == 4) break;
    if (i >= s.size() || s[i] != '.') {
      *why = "IPv4 address too short";
      return std::nullopt;
    }
    ++i;
  }
  // After the fourth field nothing may follow, so "1.2.3.4.5" fails here.
  if (i != s.size()) {
    *why = "unexpected character";
    return std::nullopt;
  }
  return out;
}

std::optional<IPAddr::V6Bytes> ParseV6(std::string_view s, std::string* why) {
  IPAddr::V6Bytes out{};
  // Holds n as it stood when "::" was read. After the loop, the bytes parsed after that point are
  // shifted to the end of the array.
  int ellipsis = -1;  // byte offset where "::" stands
  size_t i = 0, n = 0;  // n: bytes filled
  // A leading "::" is handled before the loop because the loop expects a digit first. "::" on its
  // own is all zeros.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (i < s.size()) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && HexValue(s[i]) >= 0) {
      // A fifth hex digit in one field is rejected before it is added, so value stays below 2^16.
      if (i - start >= 4) {
        *why = "IPv6 field has value >=2^16";
        return std::nullopt;
      }
      value = value * 16 + static_cast<unsigned>(HexValue(s[i]));
      ++i;
    }
    if (i == start) {
      *why = "each colon-separated field must have at least one digit";
      return std::nullopt;
    }
    // A dotted IPv4 tail takes the last four bytes.
    if (i < s.size() && s[i] == '.') {
      // Without "::", the dotted tail must follow exactly six groups (12 bytes).
      if (ellipsis < 0 && n != 12) {
        *why = "embedded IPv4 address must replace the final 2 fields of the address";
        return std::nullopt;
      }
      if (n + 4 > 16) {
        *why = "too many hex fields to fit an embedded IPv4 at the end of the address";
        return std::nullopt;
      }
      // The parse restarts at the field's start, because the digits just read as hex are really
      // the first IPv4 octet.
      auto v4 = ParseV4(s.substr(start), why);
      if (!v4) return std::nullopt;
      std::memcpy(&out[n], v4->data(), 4);
      n += 4;
      i = s.size();
      break;
    }
    if (n + 2 > 16) {
      *why = "IPv6 address too long";
      return std::nullopt;
    }
    out[n++] = static_cast<uint8_t>(value >> 8);
    out[n++] = static_cast<uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != ':') {
      *why = "unexpected character, want colon";
      return std::nullopt;
    }
    if (i + 1 == s.size()) {
      *why = "colon must be followed by more characters";
      return std::nullopt;
    }
    ++i;
    // A second colon in a row is "::". Its position is recorded as the current byte count.
    if (s[i] == ':') {
      if (ellipsis >= 0) {
        *why = "multiple :: in address";
        return std::nullopt;
      }
      ellipsis = static_cast<int>(n);
      ++i;
      // A trailing "::" ends the text, as in "1::".
      if (i == s.size()) break;
    }
    // With 16 bytes filled, nothing more can fit, yet text follows, as in "1:2:3:4:5:6:7:8:9".
    if (n == 16) {
      *why = "trailing garbage after address";
      return std::nullopt;
    }
  }
  if (ellipsis >= 0) {
    // "::" must stand for at least one zero group, so "1:2:3:4:5:6:7::8" (16 bytes already) is
    // rejected.
    if (n == 16) {
      *why = "the :: must expand to at least one field of zeros";
      return std::nullopt;
    }
    const size_t gap = 16 - n;
    // The copy runs backwards so the overlapping move never overwrites bytes it has not yet read.
    // For example, "1::2" gives n=4 with bytes 00 01 00 02, ellipsis=2 and gap=12. Bytes 2..3 move
    // to 14..15 and bytes 2..13 become zero.
    for (size_t k = n; k-- > static_cast<size_t>(ellipsis);) out[k + gap] = out[k];
    for (size_t k = static_cast<size_t>(ellipsis); k < static_cast<size_t>(ellipsis) + gap; ++k)
      out[k] = 0;
  } else if (n != 16) {
    *why = "address string too short";
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Only the first four bytes are set. The rest stay zero, so the defaulted operator== compares
// equal IPv4 values as equal.
IPAddr IPAddr::V4(const V4Bytes& b) {
  IPAddr a;
  a.family_ = Family::kV4;
  std::memcpy(a.bytes_.data(), b.data(), 4);
  return a;
}

IPAddr IPAddr::V6(const V6Bytes& b, std::string zone) {
  IPAddr a;
  a.family_ = Family::kV6;
  a.bytes_ = b;
  a.zone_ = std::move(zone);
  return a;
}

IPAddr IPAddr::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return V4(V4Bytes{bytes[0], bytes[1], bytes[2], bytes[3]});
  if (bytes.size() == 16) {
    V6Bytes b;
    std::memcpy(b.data(), bytes.data(), 16);
    return V6(b);
  }
  // Any other length gives the absent address.
  return IPAddr();
}

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.empty()) return Fail(ParseError(text, "empty string"));
  std::string why;
  for (char c : text) {
    if (c == ':') {
      std::string_view addr = text, zone;
      if (size_t pct = text.find('%'); pct != std::string_view::npos) {
        addr = text.substr(0, pct);
        zone = text.substr(pct + 1);
        if (zone.empty()) return Fail(ParseError(text, "zone must be a non-empty string"));
      }
      auto b = ParseV6(addr, &why);
      if (!b) return Fail(ParseError(text, why));
      return V6(*b, std::string(zone));
    }
    if (c == '.') {
      auto b = ParseV4(text, &why);
      if (!b) return Fail(ParseError(text, why));
      return V4(*b);
    }
  }
  return Fail(ParseError(text, "unable to parse IP"));
}

bool IPAddr::Is4In6() const {
  return Is6() && std::memcmp(bytes_.data(), kMappedPrefix, 12) == 0;
}

std::optional<IPAddr::V4Bytes> IPAddr::As4() const {
  if (Is4()) return V4Bytes{bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  if (Is4In6()) return V4Bytes{bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
  return std::nullopt;
}

IPAddr::V6Bytes IPAddr::As16() const {
  if (Is6()) return bytes_;
  V6Bytes out{};
  if (Is4()) {
    std::memcpy(out.data(), kMappedPrefix, 12);
    std::memcpy(out.data() + 12, bytes_.data(), 4);
  }
  return out;
}

// The IPv4 form carries no zone, so unmapping drops it.
IPAddr IPAddr::Unmap() const { return Is4In6() ? V4(*As4()) : *this; }

std::span<const uint8_t> IPAddr::Bytes() const {
  switch (family_) {
    case Family::kV4: return {bytes_.data(), 4};
    case Family::kV6: return {bytes_.data(), 16};
    default: return {};
  }
}

// An absent address has no bytes, so the loop passes. IsValid then makes it false.
bool IPAddr::IsUnspecified() const {
  for (uint8_t b : Bytes())
    if (b) return false;
  return IsValid();
}

bool IPAddr::IsMulticast() const {
  const IPAddr a = Unmap();
  if (a.Is4()) return (a.bytes_[0] & 0xf0) == 0xe0;
  return a.Is6() && a.bytes_[0] == 0xff;
}

std::string IPAddr::String() const {
  if (Is4()) {
    return std::to_string(bytes_[0]) + "." + std::to_string(bytes_[1]) + "." +
           std::to_string(bytes_[2]) + "." + std::to_string(bytes_[3]);
  }
  if (!Is6()) return "invalid IP";
  std::string out;
  if (Is4In6()) {
    // Mapped addresses keep the dotted tail, and a zone is appended after it below.
    out = "::ffff:" + V4(*As4()).String();
  } else {
    uint16_t groups[8];
    for (int g = 0; g < 8; ++g) groups[g] = static_cast<uint16_t>(bytes_[2 * g] << 8 | bytes_[2 * g + 1]);
    // RFC 5952 section 4.2: compress the longest run of two or more zero
    // groups, the first such run on a tie.
    int best = -1, best_len = 1;
    for (int g = 0; g < 8;) {
      if (groups[g]) {
        ++g;
        continue;
      }
      int end = g;
      while (end < 8 && !groups[end]) ++end;
      // The strict > keeps the first run on a tie. For 2001:db8:0:0:1:0:0:1 the output is
      // "2001:db8::1:0:0:1".
      if (end - g > best_len) best = g, best_len = end - g;
      g = end;
    }
    static const char kHex[] = "0123456789abcdef";
    for (int g = 0; g < 8; ++g) {
      if (g == best) {
        out += "::";
        g += best_len - 1;
        continue;
      }
      // No colon is added right after "::", because the string already ends in ':'.
      if (!out.empty() && out.back() != ':') out.push_back(':');
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        int d = (groups[g] >> shift) & 15;
        // Leading zero digits are skipped. shift==0 still writes "0" for a zero group that is not
        // compressed.
        if (d || started || shift == 0) {
          out.push_back(kHex[d]);
          started = true;
        }
      }
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

}  // namespace tallowgate
