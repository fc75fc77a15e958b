// Structured views of the options the relay reads or writes: Echo Request
// (RFC 4994) and the identity associations of RFC 8415 section 21.
#include <algorithm>

#include <fmt/format.h>

#include "dhcpv6/message.h"
#include "dhcpv6/wire.h"

namespace tallowgate::dhcpv6 {
namespace {

// IA Address: address(16) preferred-lifetime(4) valid-lifetime(4) options.
constexpr size_t kIAAddrFixedLen = 24;
// IA Prefix: preferred(4) valid(4) prefix-length(1) prefix(16) options.
constexpr size_t kIAPrefixFixedLen = 25;
// IA_NA and IA_PD: IAID(4) T1(4) T2(4) options; IA_TA: IAID(4) options.
constexpr size_t kIAWithTimersLen = 12;
constexpr size_t kIATALen = 4;

// The value must hold the 24 fixed bytes. The address is bytes 0 to 15, and the preferred and
// valid lifetimes are at offsets 16 and 20. Whatever follows is parsed as sub-options, so a value
// of exactly 24 bytes yields an empty Options list.
Result<IAAddress> DecodeIAAddress(std::span<const uint8_t> v) {
  if (v.size() < kIAAddrFixedLen)
    return Fail(fmt::format("IA Address option too short: {} bytes, need at least {}", v.size(),
                            kIAAddrFixedLen));
  IAAddress a;
  a.Address = IPAddr::FromBytes(v.subspan(0, 16));
  a.PreferredLifetime = wire::Get32(v, 16);
  a.ValidLifetime = wire::Get32(v, 20);
  auto options = wire::ReadOptions(v.subspan(kIAAddrFixedLen));
  if (!options) return Fail(options.error().Wrap("IA Address option"));
  a.Options = std::move(*options);
  return a;
}

// The field order differs from IA Address: the lifetimes come first at 0 and 4, then the prefix
// length at byte 8, then the 16 prefix bytes at 9 to 24.
Result<IAPrefix> DecodeIAPrefix(std::span<const uint8_t> v) {
  if (v.size() < kIAPrefixFixedLen)
    return Fail(fmt::format("IA Prefix option too short: {} bytes, need at least {}", v.size(),
                            kIAPrefixFixedLen));
  IAPrefix p;
  p.PreferredLifetime = wire::Get32(v, 0);
  p.ValidLifetime = wire::Get32(v, 4);
  p.PrefixLength = v[8];
  p.Prefix = IPAddr::FromBytes(v.subspan(9, 16));
  auto options = wire::ReadOptions(v.subspan(kIAPrefixFixedLen));
  if (!options) return Fail(options.error().Wrap("IA Prefix option"));
  p.Options = std::move(*options);
  return p;
}

// Splits the sub-options of an IA into the decoded kind (IA Address or IA
// Prefix, by code) and the rest, which stay raw.
template <typename Entry, typename Decode>
Status SplitSubOptions(std::span<const uint8_t> area, uint16_t code, Decode decode,
                       std::vector<Entry>& entries, std::vector<Option>& rest) {
  // The walker reads spans into area without copying. Each kind keeps its own order, but the
  // interleaving between the two kinds is lost.
  wire::OptionWalker walk(area);
  while (auto item = walk.Next()) {
    if (item->Code == code) {
      auto entry = decode(item->Value);
      // The sub-option's error goes up unwrapped here; the IA decoder that called this adds its
      // own name around it.
      if (!entry) return Fail(entry.error());
      entries.push_back(std::move(*entry));
    } else {
      // The bytes are copied because item->Value points into the caller's buffer, which the result
      // may outlive.
      rest.push_back(Option{item->Code, {item->Value.begin(), item->Value.end()}});
    }
  }
  // Next() returns nullopt both at the clean end and on malformed bytes, so only Failure() tells
  // the two apart. On failure, entries and rest keep what was appended before the bad option.
  if (walk.Failure()) return Fail(*walk.Failure());
  return {};
}

Status CheckFixed(std::string_view name, std::span<const uint8_t> v, size_t need) {
  if (v.size() < need)
    return Fail(fmt::format("{} option too short: {} bytes, need at least {}", name, v.size(), need));
  return {};
}

// The value is built in a buffer of its own first, so PutOption can write its length. An address
// with no sub-options gives a 24-byte value, which takes 28 bytes in out.
void PutIAAddress(std::vector<uint8_t>& out, const IAAddress& a) {
  std::vector<uint8_t> v;
  auto addr = a.Address.As16();
  v.insert(v.end(), addr.begin(), addr.end());
  wire::Put32(v, a.PreferredLifetime);
  wire::Put32(v, a.ValidLifetime);
  for (const Option& o : a.Options) wire::PutOption(v, o.Code, o.Data);
  wire::PutOption(out, OptIAAddr, v);
}

void PutIAPrefix(std::vector<uint8_t>& out, const IAPrefix& p) {
  std::vector<uint8_t> v;
  wire::Put32(v, p.PreferredLifetime);
  wire::Put32(v, p.ValidLifetime);
  // The prefix length goes before the prefix, which keeps the offsets 8 and 9 that DecodeIAPrefix
  // reads.
  v.push_back(p.PrefixLength);
  auto prefix = p.Prefix.As16();
  v.insert(v.end(), prefix.begin(), prefix.end());
  for (const Option& o : p.Options) wire::PutOption(v, o.Code, o.Data);
  wire::PutOption(out, OptIAPrefix, v);
}

}  // namespace

// Each requested code takes two bytes. For example, {OptClientLinkLayerAddr} gives a 2-byte value.
std::vector<uint8_t> EchoRequestOption::ToBytes() const {
  std::vector<uint8_t> out;
  out.reserve(RequestedOptions.size() * 2);
  for (uint16_t code : RequestedOptions) wire::Put16(out, code);
  return out;
}

std::string EchoRequestOption::String() const { return "Echo Request"; }

Status EchoRequestOption::FromBytes(std::span<const uint8_t> value) {
  RequestedOptions.clear();
  // An odd trailing byte is ignored. A 5-byte value gives two codes: i is 0, then 2, and at 4 the
  // check 5 < 5 fails. This decode never fails.
  for (size_t i = 0; i + 1 < value.size(); i += 2) RequestedOptions.push_back(wire::Get16(value, i));
  return {};
}

Result<IANA> DecodeIANA(std::span<const uint8_t> v) {
  if (auto ok = CheckFixed("IA_NA", v, kIAWithTimersLen); !ok) return Fail(ok.error());
  IANA ia;
  // The IAID is copied as four raw bytes, not read as a number, so it encodes back unchanged.
  std::copy_n(v.begin(), 4, ia.IAID.begin());
  ia.T1 = wire::Get32(v, 4);
  ia.T2 = wire::Get32(v, 8);
  // IA Address sub-options become Addresses; every other code stays raw in Options.
  auto ok = SplitSubOptions(v.subspan(kIAWithTimersLen), OptIAAddr, DecodeIAAddress, ia.Addresses, ia.Options);
  if (!ok) return Fail(ok.error().Wrap("IA_NA option"));
  return ia;
}

Result<IATA> DecodeIATA(std::span<const uint8_t> v) {
  // IA_TA has no T1 or T2, so its sub-options start at byte 4.
  if (auto ok = CheckFixed("IA_TA", v, kIATALen); !ok) return Fail(ok.error());
  IATA ia;
  std::copy_n(v.begin(), 4, ia.IAID.begin());
  auto ok = SplitSubOptions(v.subspan(kIATALen), OptIAAddr, DecodeIAAddress, ia.Addresses, ia.Options);
  if (!ok) return Fail(ok.error().Wrap("IA_TA option"));
  return ia;
}

Result<IAPD> DecodeIAPD(std::span<const uint8_t> v) {
  if (auto ok = CheckFixed("IA_PD", v, kIAWithTimersLen); !ok) return Fail(ok.error());
  IAPD ia;
  std::copy_n(v.begin(), 4, ia.IAID.begin());
  ia.T1 = wire::Get32(v, 4);
  ia.T2 = wire::Get32(v, 8);
  // IA_PD splits on IA Prefix instead of IA Address.
  auto ok = SplitSubOptions(v.subspan(kIAWithTimersLen), OptIAPrefix, DecodeIAPrefix, ia.Prefixes, ia.Options);
  if (!ok) return Fail(ok.error().Wrap("IA_PD option"));
  return ia;
}

Option EncodeIANA(const IANA& ia) {
  std::vector<uint8_t> v(ia.IAID.begin(), ia.IAID.end());
  wire::Put32(v, ia.T1);
  wire::Put32(v, ia.T2);
  // All addresses are written before the other options. A decoded IA re-encodes byte for byte only
  // if its input had that order.
  for (const IAAddress& a : ia.Addresses) PutIAAddress(v, a);
  for (const Option& o : ia.Options) wire::PutOption(v, o.Code, o.Data);
  // Only the value is built here; the option's code and length header is written wherever the
  // Option is encoded.
  return Option{OptIANA, std::move(v)};
}

Option EncodeIATA(const IATA& ia) {
  std::vector<uint8_t> v(ia.IAID.begin(), ia.IAID.end());
  for (const IAAddress& a : ia.Addresses) PutIAAddress(v, a);
  for (const Option& o : ia.Options) wire::PutOption(v, o.Code, o.Data);
  return Option{OptIATA, std::move(v)};
}

Option EncodeIAPD(const IAPD& ia) {
  std::vector<uint8_t> v(ia.IAID.begin(), ia.IAID.end());
  wire::Put32(v, ia.T1);
  wire::Put32(v, ia.T2);
  for (const IAPrefix& p : ia.Prefixes) PutIAPrefix(v, p);
  for (const Option& o : ia.Options) wire::PutOption(v, o.Code, o.Data);
  return Option{OptIAPD, std::move(v)};
}

}  // namespace tallowgate::dhcpv6
