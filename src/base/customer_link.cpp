#include "base/customer_link.h"

#include <charconv>

namespace tallowgate {

std::string CustomerLinkName(uint16_t outer, uint16_t inner) {
  // At most "custs.65535.65535": within the short-string buffer, so naming
  // a customer on every client frame costs no allocation.
  char text[32];
  char* end = std::copy(kCustomerLinkPrefix.begin(), kCustomerLinkPrefix.end(), text);
  end = std::to_chars(end, text + sizeof text, outer).ptr;
  if (inner != 0) {
    *end++ = '.';
    end = std::to_chars(end, text + sizeof text, inner).ptr;
  }
  return std::string(text, end);
}

}  // namespace tallowgate
