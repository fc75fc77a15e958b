// Fuzz target for the configuration reader: the bytes are a whole YAML
// file. A file that is accepted also has its VLAN indexes and MTUs built,
// which expands every VLAN list and range it names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowgate;
  auto cfg = config::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg) {
    (void)cfg.error().Message();
    return 0;
  }
  (void)cfg->GiaddrIndex();
  (void)cfg->GiaddrIndexV6();
  (void)cfg->CustomerLinkMTUs();
  (void)cfg->MAC.String();
  for (const auto& server : cfg->ServerIPv6s) (void)server.String();
  return 0;
}
