/*
 * Creates a uniquely named network namespace, moves the calling thread into it and later back, and
 * runs shell commands whose exit status or output tests check. Netns opens the thread's current
 * namespace first so that the destructor can return to it. CanUseNetns builds one probe Netns only
 * once per process and caches the result.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tallowgate::testing {

Netns::Netns() {
  static std::atomic<int> counter{0};
  // The pid plus a process-wide counter keeps names distinct across runs and within one, e.g.
  // "tgt-1234-0" and then "tgt-1234-1".
  name_ = "tgt-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  originalFd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (originalFd_ < 0) return;
  if (Sh("ip netns add " + name_) != 0) return;
  int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ok_ = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  if (ok_) Sh("ip link set lo up");
}

Netns::~Netns() {
  if (originalFd_ >= 0) {
    setns(originalFd_, CLONE_NEWNET);
    close(originalFd_);
  }
  Sh("ip netns del " + name_ + " 2>/dev/null");
}

int Sh(const std::string& command) {
  int status = std::system(command.c_str());
  // A command ended by a signal also gives -1, just like one that could not start.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ShOut(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool CanUseNetns() {
  static const bool can = [] {
    if (geteuid() != 0) return false;
    Netns probe;
    return probe.Ok();
  }();
  return can;
}

}  // namespace tallowgate::testing
