#include "relay/wait_set.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowgate::relay {
namespace {

// Eventfds that stand in for the loop's descriptors; Signal makes one
// readable (and it stays so: nothing reads it).
class Descriptors {
 public:
  explicit Descriptors(size_t n) {
    for (size_t i = 0; i < n; ++i) fds_.push_back(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  }
  ~Descriptors() {
    for (int fd : fds_) close(fd);
  }
  const std::vector<int>& Fds() const { return fds_; }
  void Signal(size_t i) const {
    const uint64_t one = 1;
    ASSERT_EQ(write(fds_[i], &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

 private:
  std::vector<int> fds_;
};

TEST(WaitSet, ReportsTheReadyPositionsWhereverTheirDescriptorsAreWatched) {
  struct Case {
    std::string name;
    std::vector<bool> direct;     // per position
    std::vector<size_t> signaled;
    std::vector<bool> want;
  };
  const std::vector<Case> cases = {
      {"all kept, one ready", {false, false, false, false}, {2}, {false, false, true, false}},
      {"all kept, two ready", {false, false, false, false}, {0, 3}, {true, false, false, true}},
      {"a direct one ready", {false, true, true, false}, {1}, {false, true, false, false}},
      {"a kept one ready beside direct ones", {false, true, true, false}, {3}, {false, false, false, true}},
      {"kept and direct ready together", {false, true, false, false}, {1, 2}, {false, true, true, false}},
      {"all direct", {true, true, true, true}, {0}, {true, false, false, false}},
      {"nothing ready: the timeout ends the wait", {false, true, false, false}, {}, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Descriptors d(4);
    WaitSet set;
    set.Watch(d.Fds(), c.direct);
    for (size_t i : c.signaled) d.Signal(i);
    std::vector<bool> ready;
    set.Wait(c.signaled.empty() ? 10 : -1, ready);
    EXPECT_EQ(ready, c.want);
    EXPECT_TRUE(set.Kept());
  }
}

// The loop moves a capture between the instance and the direct poll as its
// traffic comes and goes; what waits on it is reported either way, and a
// position without a descriptor is never ready.
TEST(WaitSet, KeepsReportingADescriptorMovedInAndOutOfTheInstance) {
  Descriptors d(3);
  WaitSet set;
  std::vector<int> fds = d.Fds();
  fds[1] = -1;  // a source resting after a failed read
  d.Signal(2);
  std::vector<bool> ready;
  for (bool direct : {false, true, false, true}) {
    SCOPED_TRACE(direct ? "direct" : "kept");
    set.Watch(fds, {false, false, direct});
    set.Wait(-1, ready);
    EXPECT_EQ(ready, (std::vector<bool>{false, false, true}));
  }
  // Another descriptor at the position replaces the first in the instance.
  fds[2] = d.Fds()[1];
  set.Watch(fds, {false, false, false});
  set.Wait(10, ready);
  EXPECT_EQ(ready, (std::vector<bool>{false, false, false}));
}

// A descriptor given twice is refused by the instance (EEXIST): from then
// on every descriptor is polled directly, and still reported.
TEST(WaitSet, FallsBackToPollWhenTheInstanceRefusesADescriptor) {
  Descriptors d(2);
  WaitSet set;
  const std::vector<int> fds = {d.Fds()[0], d.Fds()[1], d.Fds()[1]};
  set.Watch(fds, {false, false, false});
  EXPECT_FALSE(set.Kept());
  d.Signal(0);
  std::vector<bool> ready;
  set.Wait(-1, ready);
  EXPECT_EQ(ready, (std::vector<bool>{true, false, false}));
}

}  // namespace
}  // namespace tallowgate::relay
