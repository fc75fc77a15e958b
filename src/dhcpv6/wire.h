// The option walker shared by the codec files.
// Internal to the dhcpv6 module.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "dhcpv6/message.h"

namespace tallowgate::dhcpv6::wire {

using tallowgate::Get16;
using tallowgate::Get32;
using tallowgate::Put16;
using tallowgate::Put32;

// Steps through a run of options (code, len, value) without copying.
// Next() gives the next option, or nullopt at the end of the run or on a
// malformed header / value, which error() then tells apart.
class OptionWalker {
 public:
  struct Item {
    uint16_t Code;
    std::span<const uint8_t> Value;
  };

  explicit OptionWalker(std::span<const uint8_t> area) : area_(area) {}

  std::optional<Item> Next() {
    if (pos_ == area_.size() || error_) return std::nullopt;
    size_t left = area_.size() - pos_;
    if (left < kOptionHeaderLen) {
      error_ = "truncated option header: " + std::to_string(left) + " bytes left";
      return std::nullopt;
    }
    uint16_t code = Get16(area_, pos_);
    size_t len = Get16(area_, pos_ + 2);
    if (len > left - kOptionHeaderLen) {
      error_ = "option " + std::to_string(code) + " length " + std::to_string(len) +
               " exceeds the " + std::to_string(left - kOptionHeaderLen) + " bytes left";
      return std::nullopt;
    }
    Item item{code, area_.subspan(pos_ + kOptionHeaderLen, len)};
    pos_ += kOptionHeaderLen + len;
    return item;
  }

  // Set once Next() has stopped on malformed bytes.
  const std::optional<std::string>& Failure() const { return error_; }

 private:
  std::span<const uint8_t> area_;
  size_t pos_ = 0;
  std::optional<std::string> error_;
};

// Every option of the area, copied; fails on a malformed one.
inline Result<std::vector<Option>> ReadOptions(std::span<const uint8_t> area) {
  std::vector<Option> out;
  // Counted first, so the list is allocated once.
  size_t count = 0;
  for (OptionWalker counter(area); counter.Next();) ++count;
  out.reserve(count);
  OptionWalker walk(area);
  while (auto item = walk.Next())
    out.push_back(Option{item->Code, std::vector<uint8_t>(item->Value.begin(), item->Value.end())});
  if (walk.Failure()) return Fail(*walk.Failure());
  return out;
}

inline void PutOption(std::vector<uint8_t>& out, uint16_t code, std::span<const uint8_t> value) {
  Put16(out, code);
  Put16(out, static_cast<uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace tallowgate::dhcpv6::wire
