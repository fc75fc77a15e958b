/*
 * Formats each overlap record as a message and wraps it, under its own kind, into an Error that
 * still carries the record, so callers can test the kind or read the VLAN and both giaddrs.
 */
#include "config/errors.h"

#include <fmt/format.h>

#include "base/customer_link.h"

namespace tallowgate::config {

std::string OverlappingVlanError::Message() const {
  return fmt::format("VLAN {} is mapped to multiple giaddrs: {} and {}", CustomerLinkName(Vlan), Giaddr1.String(),
                     Giaddr2.String());
}

Error OverlappingVlanError::ToError() const { return Error(ErrOverlappingVlan, Message(), *this); }

std::string OverlappingVlanV6Error::Message() const {
  return fmt::format("VLAN {} is mapped to multiple IPv6 giaddrs: {} and {}", CustomerLinkName(Vlan),
                     Giaddr1.String(), Giaddr2.String());
}

Error OverlappingVlanV6Error::ToError() const { return Error(ErrOverlappingVlanV6, Message(), *this); }

}  // namespace tallowgate::config
