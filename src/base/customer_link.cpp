#include "base/customer_link.h"

#include <fmt/format.h>

namespace tallowgate {

std::string CustomerLinkName(uint16_t outer, uint16_t inner) {
  if (inner == 0) return fmt::format("{}{}", kCustomerLinkPrefix, outer);
  return fmt::format("{}{}.{}", kCustomerLinkPrefix, outer, inner);
}

}  // namespace tallowgate
