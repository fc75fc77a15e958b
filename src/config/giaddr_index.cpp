// The two giaddr indexes: customer VLAN -> gateway address, one giaddr per
// VLAN. Built once at start-up from the giaddr tables of the file.
#include <fmt/format.h>

#include "base/quote.h"
#include "config/config.h"

namespace tallowgate::config {
namespace {

struct Family {
  const char* invalid;    // text not an address
  const char* wrongKind;  // address of the other family
  bool wantV4;
  Error (*overlap)(CustomerVlan, const IPAddr&, const IPAddr&);
};

const Family kV4{"invalid giaddr", "giaddr {} must be IPv4", true,
                 [](CustomerVlan v, const IPAddr& a, const IPAddr& b) { return OverlappingVlanError{v, a, b}.ToError(); }};
const Family kV6{"invalid giaddr_v6", "giaddr_v6 {} must be IPv6", false,
                 [](CustomerVlan v, const IPAddr& a, const IPAddr& b) { return OverlappingVlanV6Error{v, a, b}.ToError(); }};

Result<GiaddrTable> BuildIndex(const std::map<std::string, VlanSpec>& map, const Family& family) {
  GiaddrTable index;
  for (const auto& [text, vlanSpec] : map) {
    auto giaddr = IPAddr::Parse(text);
    if (!giaddr) return Fail(giaddr.error().Wrap(fmt::format("{} {}", family.invalid, Quote(text))));
    // An IPv4-mapped text (::ffff:192.0.2.1) is an IPv6 address here.
    if (family.wantV4 ? !giaddr->Is4() : !giaddr->Is6())
      return Fail(fmt::format(fmt::runtime(family.wrongKind), Quote(text)));
    auto vlans = vlanSpec.Expand();
    if (!vlans) return Fail(vlans.error().Wrap(fmt::format("expanding VLANs for {}", text)));
    for (CustomerVlan vlan : *vlans) {
      if (const IPAddr* first = index.Insert(vlan, *giaddr)) return Fail(family.overlap(vlan, *first, *giaddr));
    }
  }
  return index;
}

}  // namespace

Result<GiaddrTable> Config::GiaddrIndex() const { return BuildIndex(GiaddrMap, kV4); }

Result<GiaddrTable> Config::GiaddrIndexV6() const { return BuildIndex(GiaddrMapV6, kV6); }

}  // namespace tallowgate::config
