// Test helpers: bytes written as hex and small message builders.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipaddr.h"
#include "dhcpv6/message.h"

namespace tallowgate::dhcpv6::testing {

// "0c00 2001:0db8" -> {0x0c, 0x00, 0x20, 0x01, 0x0d, 0xb8}: spaces, colons
// and line breaks are ignored.
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

inline IPAddr Addr(std::string_view text) { return *IPAddr::Parse(text); }

// A Relay-Reply from the server around inner, with the given options after
// the Relay Message option.
inline Message RelayReply(const Message& inner, std::vector<Option> extra, std::string_view peer = "fe80::1") {
  Message m = Message::Relay(MsgRelayRepl, 0, Addr("2001:db8::1"), Addr(peer));
  m.AppendOption(OptRelayMsg, EncodeMessage(inner));
  for (auto& o : extra) m.AppendOption(std::move(o));
  return m;
}

}  // namespace tallowgate::dhcpv6::testing
