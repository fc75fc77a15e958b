/*
 * Reads the VLAN values of the giaddr tables, expands them into VLAN lists, and stores the
 * VLAN-to-giaddr index. DecodeVlanSpec takes either a sequence of "custs.N" names, each read by
 * ParseCustomerVlan, or a mapping holding one range, read by DecodeRange; VlanSpec::Expand turns
 * either into a list. GiaddrTable keeps one slot per VLAN number pointing into its list of
 * giaddrs, filled by Insert and read by Find.
 */
#include "config/vlanspec.h"

#include <fmt/format.h>

#include "base/customer_link.h"
#include "base/quote.h"
#include "config/hooks.h"
#include "config/yaml_read.h"

namespace tallowgate::config {
namespace {

// One slot for each value from 0 to 65535, the full span ParseCustomerVlan and a uint16_t range
// can give.
constexpr size_t kVlans = 65536;

Error BackwardsRange(unsigned start, unsigned end) {
  return Error(fmt::format("invalid VLAN range: start ({}) > end ({})", start, end));
}

bool IsRangeKey(const std::string& key) { return key == "vlan_range" || key == "outer_vlan_range"; }

Result<VlanSpec> DecodeRange(const YAML::Node& node) {
  // Every value must read as a list of numbers before any key is judged.
  std::vector<std::pair<std::string, std::vector<uint16_t>>> fields;
  Status st = yamlread::ForEachPair(node, "a VLAN range", [&](const std::string& key, const YAML::Node& value) -> Status {
    auto list = yamlread::Uint16List(value);
    if (!list) return Fail(list.error());
    fields.emplace_back(key, std::move(*list));
    return {};
  });
  if (!st) return Fail(st.error());

  const std::vector<uint16_t>* range = nullptr;
  // Keys are judged in file order: the first unknown key fails, and a second range key fails even
  // if both ranges agree.
  for (const auto& [key, list] : fields) {
    if (!IsRangeKey(key))
      return Fail(fmt::format("unknown field {}: expected 'vlan_range' or 'outer_vlan_range'", Quote(key)));
    if (range) return Fail("cannot specify both vlan_range and outer_vlan_range");
    range = &list;
  }
  if (!range) return Fail("expected 'vlan_range' or 'outer_vlan_range'");
  // [10, 20] becomes the range 10 to 20; [10] or [10, 20, 30] fails here.
  if (range->size() != 2)
    return Fail(fmt::format("VLAN range must have exactly 2 elements [start, end], got {}", range->size()));
  VlanRange r{(*range)[0], (*range)[1]};
  if (r.End < r.Start) return Fail(BackwardsRange(r.Start, r.End));
  VlanSpec vlanSpec;
  vlanSpec.Range = r;
  return vlanSpec;
}

}  // namespace

Result<CustomerVlan> ParseCustomerVlan(std::string_view text) {
  if (!text.starts_with(kCustomerLinkPrefix))
    return Fail(fmt::format("invalid customer VLAN format {}: expected 'custs.XXXX'", Quote(text)));
  const std::string_view digits = text.substr(kCustomerLinkPrefix.size());
  const auto fail = [&](std::string_view why) {
    return Fail(fmt::format("invalid VLAN number in {}: parsing {}: {}", Quote(text), Quote(digits), why));
  };
  if (digits.empty()) return fail("invalid syntax");
  uint32_t v = 0;
  bool tooLarge = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Capping at 65536 keeps v * 10 + 9 at most 655369, far below the uint32_t limit;
    // "custs.70000" fails as out of range, "custs.99999x" as syntax.
    if (v > 65535) {
      tooLarge = true;
      v = 65536;  // keep reading: a later non-digit is still a syntax error
    }
  }
  if (tooLarge) return fail("value out of range");
  return static_cast<CustomerVlan>(v);
}

Result<std::vector<CustomerVlan>> VlanSpec::Expand() const {
  // An explicit list comes back as written, duplicates and order kept.
  if (!Range) return Explicit;
  // Checked again because a VlanSpec need not come from DecodeRange; 100 to 102 expands to 100,
  // 101, 102.
  if (Range->End < Range->Start) return Fail(BackwardsRange(Range->Start, Range->End));
  std::vector<CustomerVlan> out;
  out.reserve(static_cast<size_t>(Range->End - Range->Start) + 1);
  // A wider counter, so that End = 65535 ends the loop.
  for (uint32_t v = Range->Start; v <= Range->End; ++v) out.push_back(static_cast<CustomerVlan>(v));
  return out;
}

Result<VlanSpec> DecodeVlanSpec(const YAML::Node& node) {
  if (node.IsSequence()) {
    auto texts = yamlread::TextList(node);
    if (!texts) return Fail(texts.error());
    VlanSpec vlanSpec;
    vlanSpec.Explicit.reserve(texts->size());
    for (const std::string& text : *texts) {
      auto vlan = ParseCustomerVlan(text);
      if (!vlan) return Fail(vlan.error());
      vlanSpec.Explicit.push_back(*vlan);
    }
    return vlanSpec;
  }
  if (node.IsMap()) return DecodeRange(node);
  return Fail(fmt::format("expected sequence or mapping for VlanSpec, got {}", yamlread::KindCode(node)));
}

const IPAddr* GiaddrTable::Find(CustomerVlan vlan) const {
  // Nothing has been inserted yet, so no VLAN has a giaddr.
  if (slots_.empty()) return nullptr;
  const uint32_t slot = slots_[vlan];
  // Slot 0 means unset; slot k points to giaddrs_[k - 1].
  return slot ? &giaddrs_[slot - 1] : nullptr;
}

const IPAddr* GiaddrTable::Insert(CustomerVlan vlan, const IPAddr& giaddr) {
  if (slots_.empty()) slots_.assign(kVlans, 0);
  // A VLAN already mapped returns its first giaddr, which BuildIndex reports as an overlap.
  if (uint32_t slot = slots_[vlan]) return &giaddrs_[slot - 1];
  if (giaddrs_.empty() || !(giaddrs_.back() == giaddr)) giaddrs_.push_back(giaddr);
  slots_[vlan] = static_cast<uint32_t>(giaddrs_.size());
  // size_ counts mapped VLANs, not distinct giaddrs.
  ++size_;
  return nullptr;
}

}  // namespace tallowgate::config
