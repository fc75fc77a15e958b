// MTUs for the customer VLAN links the relay creates.
#pragma once

namespace tallowgate::netlink {

struct MTUConfig {
  int CustIfMTU = 0;        // each outer link custs.O; 0 or less: kernel default
  int CustClientIfMTU = 0;  // each inner link custs.O.I; 0 or less: kernel default

  friend bool operator==(const MTUConfig&, const MTUConfig&) = default;
};

}  // namespace tallowgate::netlink
