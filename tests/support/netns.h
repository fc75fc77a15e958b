// A private network namespace for tests that talk to the real kernel.
//
// Creating a Netns makes a namespace with a unique name and moves the
// calling thread into it; threads and processes started by that thread
// afterwards live in it too (an `ip` command run with Sh, a capture's reader
// task). Destruction moves the thread back and deletes the namespace, which
// takes every link made inside with it. Needs root.
#pragma once

#include <string>

namespace tallowgate::testing {

class Netns {
 public:
  Netns();
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  int originalFd_ = -1;
  bool ok_ = false;
};

// Runs a shell command in the calling thread's namespace; returns its exit
// status (-1 when it could not run). Output goes to the test log.
int Sh(const std::string& command);
// Runs a shell command and returns its standard output.
std::string ShOut(const std::string& command);

// True when the process may create namespaces (root with CAP_SYS_ADMIN).
bool CanUseNetns();

}  // namespace tallowgate::testing

// Skips the current test, saying why, when namespaces are not available.
#define TALLOWGATE_REQUIRE_NETNS()                                              \
  do {                                                                          \
    if (!::tallowgate::testing::CanUseNetns())                                  \
      GTEST_SKIP() << "needs root and network namespaces (ip netns add)";      \
  } while (0)
