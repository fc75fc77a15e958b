// IP address value: absent, IPv4, or IPv6 with an optional zone.
//
// Text is read by the standard forms: IPv4 as four decimal numbers 0 to 255
// without leading zeros; IPv6 as in RFC 4291 section 2.2 ("::" compression,
// optional dotted IPv4 tail) with an optional "%zone". An IPv4-mapped text
// (::ffff:192.0.2.1) stays IPv6. Text is written in the RFC 5952 form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowgate {

class IPAddr {
 public:
  using V4Bytes = std::array<uint8_t, 4>;
  using V6Bytes = std::array<uint8_t, 16>;

  IPAddr() = default;  // absent
  static IPAddr V4(const V4Bytes& b);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4(V4Bytes{a, b, c, d}); }
  static IPAddr V6(const V6Bytes& b, std::string zone = {});
  // 4 bytes give IPv4, 16 bytes IPv6; any other length gives absent.
  static IPAddr FromBytes(std::span<const uint8_t> bytes);
  // Strict reading of the text forms above; the empty text is an error.
  static Result<IPAddr> Parse(std::string_view text);

  bool IsValid() const { return family_ != Family::kNone; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // IPv6 of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The 4-byte form of an IPv4 or IPv4-mapped address.
  std::optional<V4Bytes> As4() const;
  // The 16-byte form: IPv6 unchanged, IPv4 as ::ffff:a.b.c.d, absent as ::.
  V6Bytes As16() const;
  // IPv4-mapped IPv6 becomes IPv4 (zone dropped); anything else unchanged.
  IPAddr Unmap() const;
  // The address bytes: 4 for IPv4, 16 for IPv6, none when absent.
  std::span<const uint8_t> Bytes() const;
  const std::string& Zone() const { return zone_; }
  IPAddr WithoutZone() const { return Is6() ? V6(bytes_) : *this; }
  bool IsUnspecified() const;
  // 224.0.0.0/4 or ff00::/8 (an IPv4-mapped address by its IPv4 form).
  bool IsMulticast() const;

  // Dotted decimal, RFC 5952 (with "%zone"), or "invalid IP" when absent.
  std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  enum class Family : uint8_t { kNone, kV4, kV6 };
  Family family_ = Family::kNone;
  V6Bytes bytes_{};  // IPv4 uses the first four
  std::string zone_;
};

}  // namespace tallowgate
