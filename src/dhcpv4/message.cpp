#include "dhcpv4/message.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/bytes.h"

namespace tallowgate::dhcpv4 {

namespace {

// RFC 2131 section 3: the first four octets of the options field.
constexpr std::array<uint8_t, 4> kMagicCookie = {99, 130, 83, 99};

// Offsets of the fixed header (RFC 2131 figure 1).
constexpr size_t kOffHLen = 2;
constexpr size_t kOffCIAddr = 12;
constexpr size_t kOffCHAddr = 28;
constexpr size_t kOffSName = 44;
constexpr size_t kOffFile = 108;
constexpr size_t kCHAddrLen = 16;
constexpr size_t kSNameLen = 64;
constexpr size_t kFileLen = 128;
constexpr size_t kOptionsStart = HeaderLength + kMagicCookie.size();

// Longest value one option (or sub-option) can carry; longer values are
// split into consecutive instances of the same code (RFC 3396 section 5).
constexpr size_t kMaxPiece = 255;

IPAddr GetAddr(std::span<const uint8_t> d, size_t off) {
  return IPAddr::V4(d[off], d[off + 1], d[off + 2], d[off + 3]);
}

void PutAddr(std::vector<uint8_t>& out, const IPAddr& addr) {
  IPAddr::V4Bytes b = addr.As4().value_or(IPAddr::V4Bytes{});
  out.insert(out.end(), b.begin(), b.end());
}

// The bytes of a fixed-size text field up to its first zero.
std::string GetText(std::span<const uint8_t> field) {
  auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return std::string(field.begin(), end);
}

// The text cut to size - 1 bytes and zero-filled to size, so the field
// always ends in a zero (RFC 2131: sname and file are null terminated).
void PutText(std::vector<uint8_t>& out, const std::string& text, size_t size) {
  size_t n = std::min(text.size(), size - 1);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), size - n, 0);
}

// Walks code, length, value triples with Pad skipped and End stopping the
// walk, handing each option to take(code, value).
template <typename Take>
Status WalkTLVs(std::span<const uint8_t> data, bool requireEnd, const char* what, Take&& take) {
  size_t i = 0;
  while (i < data.size()) {
    uint8_t code = data[i];
    if (code == OptionPad) {
      ++i;
      continue;
    }
    if (code == OptionEnd) return {};
    if (i + 1 >= data.size()) return Fail(fmt::format("{} {} has no length", what, code));
    size_t len = data[i + 1];
    size_t start = i + 2;
    if (len > data.size() - start)
      return Fail(fmt::format("{} {} of length {} runs past the end of the data", what, code, len));
    take(code, data.subspan(start, len));
    i = start + len;
  }
  if (requireEnd) return Fail("options end without an End option");
  return {};
}

// The options as a map; repeated codes have their values joined in order
// (RFC 3396 section 7).
Result<OptionMap> ParseTLVs(std::span<const uint8_t> data, bool requireEnd, const char* what) {
  OptionMap out;
  auto st = WalkTLVs(data, requireEnd, what, [&](uint8_t code, std::span<const uint8_t> v) {
    auto& value = out[code];
    value.insert(value.end(), v.begin(), v.end());
  });
  if (!st) return Fail(st.error());
  return out;
}

// AppendTLV's bytes written at out, which has room for TLVSize(value.size())
// bytes; returns the end.
uint8_t* PutTLV(uint8_t* out, uint8_t code, std::span<const uint8_t> value) {
  size_t off = 0;
  do {
    const size_t n = std::min(value.size() - off, kMaxPiece);
    *out++ = code;
    *out++ = static_cast<uint8_t>(n);
    out = std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(off), n, out);
    off += n;
  } while (off < value.size());
  return out;
}

// Bytes AppendTLV writes for a value of length n.
size_t TLVSize(size_t n) { return n + 2 * std::max<size_t>(1, (n + kMaxPiece - 1) / kMaxPiece); }

}  // namespace

uint8_t Message::MessageType() const {
  auto it = Options.find(OptionMessageType);
  if (it == Options.end() || it->second.size() != 1) return 0;
  return it->second[0];
}

Result<Message> ParseMessage(std::span<const uint8_t> data) {
  if (data.size() < kOptionsStart)
    return Fail(fmt::format("DHCPv4 message too short: {} bytes, need at least {}", data.size(),
                            kOptionsStart));
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), data.begin() + HeaderLength))
    return Fail("DHCPv4 message has no magic cookie");

  Message m;
  m.Op = data[0];
  m.HType = data[1];
  m.Hops = data[3];
  m.Xid = Get32(data, 4);
  m.Secs = Get16(data, 8);
  m.Flags = Get16(data, 10);
  m.CIAddr = GetAddr(data, kOffCIAddr);
  m.YIAddr = GetAddr(data, kOffCIAddr + 4);
  m.SIAddr = GetAddr(data, kOffCIAddr + 8);
  m.GIAddr = GetAddr(data, kOffCIAddr + 12);
  size_t hlen = std::min<size_t>(data[kOffHLen], kCHAddrLen);
  m.CHAddr.assign(data.begin() + kOffCHAddr, data.begin() + static_cast<std::ptrdiff_t>(kOffCHAddr + hlen));
  m.SName = GetText(data.subspan(kOffSName, kSNameLen));
  m.File = GetText(data.subspan(kOffFile, kFileLen));

  auto options = ParseTLVs(data.subspan(kOptionsStart), /*requireEnd=*/true, "option");
  if (!options) return WrapErr(options, "reading DHCPv4 options");
  m.Options = std::move(*options);
  return m;
}

void AppendTLV(std::vector<uint8_t>& out, uint8_t code, std::span<const uint8_t> value) {
  size_t off = 0;
  do {
    size_t n = std::min(value.size() - off, kMaxPiece);
    out.push_back(code);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(off),
               value.begin() + static_cast<std::ptrdiff_t>(off + n));
    off += n;
  } while (off < value.size());
}

std::vector<uint8_t> EncodeMessage(const Message& msg) {
  // Sized once: the message is written into a single allocation.
  size_t size = kOptionsStart + 1;
  for (const auto& [code, value] : msg.Options)
    if (code != OptionPad && code != OptionEnd) size += TLVSize(value.size());
  std::vector<uint8_t> out;
  out.reserve(std::max(size, MinMessageLength));
  size_t hlen = std::min(msg.CHAddr.size(), kCHAddrLen);
  out.push_back(msg.Op);
  out.push_back(msg.HType);
  out.push_back(static_cast<uint8_t>(hlen));
  out.push_back(msg.Hops);
  Put32(out, msg.Xid);
  Put16(out, msg.Secs);
  Put16(out, msg.Flags);
  PutAddr(out, msg.CIAddr);
  PutAddr(out, msg.YIAddr);
  PutAddr(out, msg.SIAddr);
  PutAddr(out, msg.GIAddr);
  out.insert(out.end(), msg.CHAddr.begin(), msg.CHAddr.begin() + static_cast<std::ptrdiff_t>(hlen));
  out.insert(out.end(), kCHAddrLen - hlen, 0);
  PutText(out, msg.SName, kSNameLen);
  PutText(out, msg.File, kFileLen);
  out.insert(out.end(), kMagicCookie.begin(), kMagicCookie.end());

  // Option 82 goes last: RFC 3046 section 2.1 has the relay agent append it
  // after all other options, and servers echo it from there.
  for (const auto& [code, value] : msg.Options) {
    if (code == OptionPad || code == OptionEnd || code == OptionRelayAgentInfo) continue;
    AppendTLV(out, code, value);
  }
  if (auto it = msg.Options.find(OptionRelayAgentInfo); it != msg.Options.end())
    AppendTLV(out, OptionRelayAgentInfo, it->second);
  out.push_back(OptionEnd);
  if (out.size() < MinMessageLength) out.resize(MinMessageLength, 0);
  return out;
}

Result<Reencoded> ReencodeRequest(std::span<const uint8_t> data, const IPAddr& giaddr,
                                  std::span<const uint8_t> relayAgentInfo) {
  Reencoded r;
  auto type = ReencodeRequestInto(data, giaddr, relayAgentInfo, r.Bytes);
  if (!type) return Fail(std::move(type.error()));
  r.MessageType = *type;
  return r;
}

namespace {

// ReencodeRequestInto's work, with option 82 replaced by *relayAgentInfo,
// or left out when that is null.
Result<uint8_t> ReencodeInto(std::span<const uint8_t> data, const IPAddr& giaddr,
                             const std::span<const uint8_t>* relayAgentInfo, std::vector<uint8_t>& out) {
  out.clear();
  if (data.size() < kOptionsStart)
    return Fail(fmt::format("DHCPv4 message too short: {} bytes, need at least {}", data.size(),
                            kOptionsStart));
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), data.begin() + HeaderLength))
    return Fail("DHCPv4 message has no magic cookie");

  // The options in message order, as views into data. A message with more
  // than the array holds goes the long way, through a Message.
  // Trivial, so that the array is not initialized entry by entry on every
  // call; only the first count entries are ever read.
  struct Entry {
    uint8_t Code;
    const uint8_t* Data;
    size_t Size;
    std::span<const uint8_t> Value() const { return {Data, Size}; }
  };
  constexpr size_t kMaxEntries = 64;
  std::array<Entry, kMaxEntries> entries;
  size_t count = 0;
  bool overflow = false;
  auto st = WalkTLVs(data.subspan(kOptionsStart), /*requireEnd=*/true, "option",
                     [&](uint8_t code, std::span<const uint8_t> v) {
                       if (code == OptionRelayAgentInfo) return;
                       if (count == kMaxEntries) {
                         overflow = true;
                         return;
                       }
                       entries[count++] = {code, v.data(), v.size()};
                     });
  if (!st) return Fail(st.error().Wrap("reading DHCPv4 options"));
  if (overflow) {
    auto msg = ParseMessage(data);
    if (!msg) return Fail(msg.error());
    auto v4 = giaddr.As4();
    msg->GIAddr = v4 ? IPAddr::V4(*v4) : IPAddr();
    if (relayAgentInfo)
      msg->Options[OptionRelayAgentInfo].assign(relayAgentInfo->begin(), relayAgentInfo->end());
    else
      msg->Options.erase(OptionRelayAgentInfo);
    out = EncodeMessage(*msg);
    return msg->MessageType();
  }
  // Ascending code order, message order kept within a code (the map joins
  // repeated values in that order): an insertion sort, stable and without
  // the buffer std::stable_sort allocates, for a few dozen entries at most.
  for (size_t i = 1; i < count; ++i) {
    Entry e = entries[i];
    size_t j = i;
    for (; j > 0 && entries[j - 1].Code > e.Code; --j) entries[j] = entries[j - 1];
    entries[j] = e;
  }

  size_t size = kOptionsStart + (relayAgentInfo ? TLVSize(relayAgentInfo->size()) : 0) + 1;
  for (size_t i = 0; i < count;) {
    size_t joined = 0, j = i;
    for (; j < count && entries[j].Code == entries[i].Code; ++j) joined += entries[j].Size;
    size += TLVSize(joined);
    i = j;
  }
  uint8_t type = 0;
  // Written in place into a buffer sized once and zeroed, which is also the
  // zero fill of chaddr, sname and file and the padding after End.
  out.assign(std::max(size, MinMessageLength), 0);
  uint8_t* at = out.data();
  const size_t hlen = std::min<size_t>(data[kOffHLen], kCHAddrLen);
  at = std::copy_n(data.data(), kOffCIAddr + 12, at);
  out[kOffHLen] = static_cast<uint8_t>(hlen);
  const IPAddr::V4Bytes gi = giaddr.As4().value_or(IPAddr::V4Bytes{});
  at = std::copy(gi.begin(), gi.end(), at);
  std::copy_n(data.data() + kOffCHAddr, hlen, at);
  at += kCHAddrLen;
  // sname and file as ParseMessage reads them (up to the first zero) and
  // EncodeMessage writes them (cut to leave a final zero).
  for (auto [off, len] : {std::pair{kOffSName, kSNameLen}, std::pair{kOffFile, kFileLen}}) {
    // memchr: the fields are mostly zeros, scanned a word at a time.
    const void* zero = std::memchr(data.data() + off, 0, len - 1);
    const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - (data.data() + off)) : len - 1;
    std::copy_n(data.data() + off, n, at);
    at += len;
  }
  at = std::copy(kMagicCookie.begin(), kMagicCookie.end(), at);

  for (size_t i = 0; i < count;) {
    const uint8_t code = entries[i].Code;
    size_t j = i + 1;
    while (j < count && entries[j].Code == code) ++j;
    if (j == i + 1) {
      // A code that appears once is written as it came: its code and
      // length bytes lie just before its value in data.
      at = std::copy_n(entries[i].Data - 2, entries[i].Size + 2, at);
      if (code == OptionMessageType && entries[i].Size == 1) type = entries[i].Data[0];
    } else {
      std::vector<uint8_t> joined;
      for (size_t k = i; k < j; ++k) joined.insert(joined.end(), entries[k].Data, entries[k].Data + entries[k].Size);
      at = PutTLV(at, code, joined);
      if (code == OptionMessageType && joined.size() == 1) type = joined[0];
    }
    i = j;
  }
  // Option 82 last, as EncodeMessage writes it.
  if (relayAgentInfo) at = PutTLV(at, OptionRelayAgentInfo, *relayAgentInfo);
  *at = OptionEnd;
  return type;
}

// What a walk of the options met of one code: its first piece, and how
// many pieces there are.
struct Seen {
  std::span<const uint8_t> First;
  size_t Pieces = 0;
};

// The value of code, its pieces joined into joined (RFC 3396 section 7),
// from options already found well formed.
std::span<const uint8_t> JoinPieces(std::span<const uint8_t> options, bool requireEnd, uint8_t code,
                                    std::vector<uint8_t>& joined) {
  joined.clear();
  (void)WalkTLVs(options, requireEnd, "option", [&](uint8_t c, std::span<const uint8_t> v) {
    if (c == code) joined.insert(joined.end(), v.begin(), v.end());
  });
  return joined;
}

}  // namespace

Result<uint8_t> ReencodeRequestInto(std::span<const uint8_t> data, const IPAddr& giaddr,
                                    std::span<const uint8_t> relayAgentInfo, std::vector<uint8_t>& out) {
  return ReencodeInto(data, giaddr, &relayAgentInfo, out);
}

Status EncodeWithoutRelayInfoInto(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  // The message's own giaddr, as ParseMessage reads it and EncodeMessage
  // writes it.
  const IPAddr giaddr = data.size() >= kOptionsStart ? GetAddr(data, kOffCIAddr + 12) : IPAddr();
  auto type = ReencodeInto(data, giaddr, nullptr, out);
  if (!type) return Fail(std::move(type.error()));
  return {};
}

Result<ReplyView> ReadReply(std::span<const uint8_t> data) {
  if (data.size() < kOptionsStart)
    return Fail(fmt::format("DHCPv4 message too short: {} bytes, need at least {}", data.size(),
                            kOptionsStart));
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), data.begin() + HeaderLength))
    return Fail("DHCPv4 message has no magic cookie");
  ReplyView r;
  r.Data = data;
  r.Flags = Get16(data, 10);
  r.CIAddr = GetAddr(data, kOffCIAddr);
  r.YIAddr = GetAddr(data, kOffCIAddr + 4);
  r.SIAddr = GetAddr(data, kOffCIAddr + 8);
  r.GIAddr = GetAddr(data, kOffCIAddr + 12);
  r.CHAddr = data.subspan(kOffCHAddr, std::min<size_t>(data[kOffHLen], kCHAddrLen));

  // Options 53, 51 and 82, in that order.
  constexpr std::array<uint8_t, 3> kCodes = {OptionMessageType, OptionLeaseTime, OptionRelayAgentInfo};
  std::array<Seen, 3> seen;
  const auto options = data.subspan(kOptionsStart);
  auto st = WalkTLVs(options, /*requireEnd=*/true, "option", [&](uint8_t code, std::span<const uint8_t> v) {
    size_t i;
    switch (code) {
      case OptionMessageType: i = 0; break;
      case OptionLeaseTime: i = 1; break;
      case OptionRelayAgentInfo: i = 2; break;
      default: return;
    }
    if (seen[i].Pieces++ == 0) seen[i].First = v;
  });
  if (!st) return Fail(st.error().Wrap("reading DHCPv4 options"));
  std::array<std::optional<std::span<const uint8_t>>, 3> values;
  for (size_t i = 0; i < kCodes.size(); ++i) {
    if (seen[i].Pieces == 1) values[i] = seen[i].First;
    if (seen[i].Pieces > 1) values[i] = JoinPieces(options, true, kCodes[i], r.Joined[i]);
  }
  if (values[0] && values[0]->size() == 1) r.MessageType = (*values[0])[0];
  if (values[1] && values[1]->size() == 4) r.LeaseTime = std::chrono::seconds(Get32(*values[1], 0));
  r.RelayAgentInfo = values[2];
  return r;
}

Result<std::optional<std::span<const uint8_t>>> FindSubOption(std::span<const uint8_t> data, uint8_t code,
                                                               std::vector<uint8_t>& joined) {
  Seen seen;
  auto st = WalkTLVs(data, /*requireEnd=*/false, "sub-option", [&](uint8_t c, std::span<const uint8_t> v) {
    if (c == code && seen.Pieces++ == 0) seen.First = v;
  });
  if (!st) return Fail(st.error());
  if (seen.Pieces == 0) return std::optional<std::span<const uint8_t>>();
  if (seen.Pieces == 1) return std::optional(seen.First);
  return std::optional(JoinPieces(data, false, code, joined));
}

Result<OptionMap> ParseSubOptions(std::span<const uint8_t> data) {
  return ParseTLVs(data, /*requireEnd=*/false, "sub-option");
}

std::vector<uint8_t> EncodeSubOptions(const OptionMap& subOptions) {
  std::vector<uint8_t> out;
  for (const auto& [code, value] : subOptions) {
    if (code == OptionPad || code == OptionEnd) continue;
    AppendTLV(out, code, value);
  }
  return out;
}

std::string MessageTypeName(uint8_t type) {
  static constexpr const char* kNames[] = {"DISCOVER", "OFFER", "REQUEST", "DECLINE",
                                           "ACK",      "NAK",   "RELEASE", "INFORM"};
  if (type >= MessageTypeDiscover && type <= MessageTypeInform) return kNames[type - 1];
  return fmt::format("unknown ({})", type);
}

}  // namespace tallowgate::dhcpv4
