// The systemd notifier against a notification socket of our own, the way
// systemd hands one to a Type=notify service.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "relay/service.h"

namespace tallowgate::relay {
namespace {

class NotifySocket {
 public:
  NotifySocket() : path_(std::filesystem::temp_directory_path() / ("tallowgate-notify-" + std::to_string(getpid()))) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::filesystem::remove(path_);
    path_.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval timeout{5, 0};  // a missing message fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() {
    close(fd_);
    std::filesystem::remove(path_);
  }
  std::string Path() const { return path_.string(); }
  std::string Next() {
    char buf[256];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "(nothing)" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

class ServiceNotifierTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
  }
};

TEST_F(ServiceNotifierTest, TellsSystemdReadyAliveAndStopping) {
  NotifySocket sock;
  setenv("NOTIFY_SOCKET", sock.Path().c_str(), 1);
  setenv("WATCHDOG_USEC", "30000000", 1);
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  auto notifier = NewSystemdNotifier();
  // Half the period: one lost turn of the loop does not trip the watchdog.
  EXPECT_EQ(notifier->AliveInterval(), std::chrono::seconds(15));
  notifier->Ready();
  notifier->Alive();
  notifier->Alive();
  notifier->Stopping();
  EXPECT_EQ(sock.Next(), "READY=1");
  EXPECT_EQ(sock.Next(), "WATCHDOG=1");
  EXPECT_EQ(sock.Next(), "WATCHDOG=1");
  EXPECT_EQ(sock.Next(), "STOPPING=1");
}

TEST_F(ServiceNotifierTest, NoWatchdogUnlessItIsMeantForThisProcess) {
  setenv("WATCHDOG_USEC", "30000000", 1);
  setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
  EXPECT_EQ(NewSystemdNotifier()->AliveInterval(), std::chrono::microseconds(0));
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  auto outside = NewSystemdNotifier();
  EXPECT_EQ(outside->AliveInterval(), std::chrono::microseconds(0));
  // Without a notification socket every call is a no-op.
  outside->Ready();
  outside->Alive();
  outside->Stopping();
}

}  // namespace
}  // namespace tallowgate::relay
