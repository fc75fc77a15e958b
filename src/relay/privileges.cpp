#include "relay/privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tallowgate::relay {
namespace {

// glibc has no wrappers for capget/capset; libcap is not needed for one
// bit. Version 3 carries two 32-bit words per set.
struct Capabilities {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

constexpr unsigned kWord = CAP_NET_BIND_SERVICE / 32;
constexpr uint32_t kBit = 1u << (CAP_NET_BIND_SERVICE % 32);

Error SystemError(const char* call, int err) { return Error(std::string(call) + ": " + std::strerror(err)); }

}  // namespace

Result<bool> DropBindCapability() {
  Capabilities caps;
  if (syscall(SYS_capget, &caps.header, caps.data) != 0) return Fail(SystemError("capget", errno));
  const bool held = (caps.data[kWord].permitted | caps.data[kWord].effective | caps.data[kWord].inheritable) & kBit;
  // The ambient set may only hold what is permitted and inheritable, so
  // lowering those drops it from there too; the bounding set needs
  // CAP_SETPCAP, which a service does not have (and then cannot regain the
  // capability anyway: nothing is permitted that the bounding set allows).
  if (held) {
    caps.data[kWord].effective &= ~kBit;
    caps.data[kWord].permitted &= ~kBit;
    caps.data[kWord].inheritable &= ~kBit;
    if (syscall(SYS_capset, &caps.header, caps.data) != 0) return Fail(SystemError("capset", errno));
  }
  if (prctl(PR_CAPBSET_READ, CAP_NET_BIND_SERVICE, 0, 0, 0) == 1 &&
      (caps.data[CAP_SETPCAP / 32].effective & (1u << (CAP_SETPCAP % 32))))
    prctl(PR_CAPBSET_DROP, CAP_NET_BIND_SERVICE, 0, 0, 0);
  return held;
}

}  // namespace tallowgate::relay
