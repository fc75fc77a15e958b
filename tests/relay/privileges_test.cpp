// Dropping CAP_NET_BIND_SERVICE, for real, in a child process: the
// capability is per thread and a test process must keep its own.
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "relay/privileges.h"

namespace tallowgate::relay {
namespace {

bool Holds(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return data[cap / 32].effective & (1u << (cap % 32));
}

// 0 when a privileged port can be bound, else the errno.
int BindPrivilegedPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1);  // refused without the capability before any port lookup
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

TEST(DropBindCapability, PrivilegedPortsAreRefusedAfterwardsAndTheRestIsKept) {
  if (!Holds(CAP_NET_BIND_SERVICE)) GTEST_SKIP() << "needs CAP_NET_BIND_SERVICE (run as root)";
  const bool raw = Holds(CAP_NET_RAW), admin = Holds(CAP_NET_ADMIN);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes name the check that failed.
    auto dropped = DropBindCapability();
    if (!dropped || !*dropped) _exit(10);
    if (Holds(CAP_NET_BIND_SERVICE)) _exit(11);
    if (BindPrivilegedPort() != EACCES) _exit(12);
    if (Holds(CAP_NET_RAW) != raw || Holds(CAP_NET_ADMIN) != admin) _exit(13);
    // Not in the bounding set either, when we could drop it from there.
    if (Holds(CAP_SETPCAP) && prctl(PR_CAPBSET_READ, CAP_NET_BIND_SERVICE, 0, 0, 0) != 0) _exit(14);
    auto again = DropBindCapability();
    if (!again || *again) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 drop failed, 11 still held, 12 port bound, 13 other capabilities "
                                       "changed, 14 still in the bounding set, 15 second drop not a no-op";
}

}  // namespace
}  // namespace tallowgate::relay
