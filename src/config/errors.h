// Record errors of the giaddr indexes: one customer VLAN under two giaddrs.
//
//   if (const auto* o = err.Detail<config::OverlappingVlanError>()) use(o->Vlan);
//   err.Is(config::ErrOverlappingVlan)
#pragma once

#include <string>

#include "base/error.h"
#include "base/ipaddr.h"
#include "config/vlanspec.h"

namespace tallowgate::config {

inline const ErrorKind ErrOverlappingVlan{"VLAN is mapped to multiple giaddrs"};
inline const ErrorKind ErrOverlappingVlanV6{"VLAN is mapped to multiple IPv6 giaddrs"};

// Giaddr1 is the address the VLAN was indexed under first, Giaddr2 the one
// being indexed when the clash was found.
struct OverlappingVlanError {
  CustomerVlan Vlan = 0;
  IPAddr Giaddr1, Giaddr2;

  // "VLAN custs.100 is mapped to multiple giaddrs: 192.0.2.1 and 192.0.2.2"
  std::string Message() const;
  // An Error of kind ErrOverlappingVlan carrying this record.
  Error ToError() const;
};

struct OverlappingVlanV6Error {
  CustomerVlan Vlan = 0;
  IPAddr Giaddr1, Giaddr2;

  // "VLAN custs.100 is mapped to multiple IPv6 giaddrs: 2001:db8::1 and 2001:db8::2"
  std::string Message() const;
  // An Error of kind ErrOverlappingVlanV6 carrying this record.
  Error ToError() const;
};

}  // namespace tallowgate::config
