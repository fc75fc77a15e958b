// Customer VLANs, the two ways of writing a set of them in the
// configuration file, and the giaddr index built from them.
//
// A customer VLAN is the outer VLAN id of a client frame. Every value 0 to
// 65535 is accepted: the relay keys its tables by what arrives on the wire
// and leaves 802.1Q's reserved ids to the switches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ipaddr.h"

namespace tallowgate::config {

using CustomerVlan = uint16_t;

// Reads "custs.N", N an unsigned 16-bit decimal number (leading zeros
// allowed, nothing else). A text without the prefix and a number that does
// not read are told apart, each quoting the text as written.
Result<CustomerVlan> ParseCustomerVlan(std::string_view text);

// Both ends included; Start <= End for every range read from a file.
struct VlanRange {
  uint16_t Start = 0;
  uint16_t End = 0;
};

// The customer VLANs of one giaddr: a list as written (a YAML sequence) or
// a range (a YAML mapping with "vlan_range" or "outer_vlan_range"). A null
// value in the file leaves both empty: the giaddr serves no VLAN.
struct VlanSpec {
  std::vector<CustomerVlan> Explicit;  // order and repeats as written
  std::optional<VlanRange> Range;

  // Explicit unchanged when there is no range; otherwise every VLAN of the
  // range, rising. A range that runs backwards fails, naming both ends.
  Result<std::vector<CustomerVlan>> Expand() const;
};

// A table from customer VLAN to giaddr, built once at start-up and then
// only read, from any thread, without locking. Lookups are one array index:
// the table has a slot for each of the 65,536 VLANs once it holds an entry.
class GiaddrTable {
 public:
  // The giaddr of vlan, or nullptr. The pointer lives as long as the table.
  const IPAddr* Find(CustomerVlan vlan) const;
  // The number of customer VLANs in the table (not of giaddrs).
  size_t Size() const { return size_; }

  // Enters vlan -> giaddr unless vlan already has a giaddr. Returns nullptr
  // when entered, or the giaddr already stored (and changes nothing).
  const IPAddr* Insert(CustomerVlan vlan, const IPAddr& giaddr);

 private:
  std::vector<uint32_t> slots_;  // per VLAN: 0 for none, else index + 1 into giaddrs_
  std::vector<IPAddr> giaddrs_;  // each distinct run of inserted giaddrs once
  size_t size_ = 0;
};

}  // namespace tallowgate::config
