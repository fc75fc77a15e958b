// A file descriptor that becomes readable when a stop token fires, so a
// thread can wait in poll() on its own descriptors and on shutdown at once,
// without waking up on a timer.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

namespace tallowgate {

class StopSignal {
 public:
  explicit StopSignal(std::stop_token stop) : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    callback_.emplace(stop, [fd = fd_] {
      uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    });
  }
  ~StopSignal() {
    callback_.reset();  // unregistered before the descriptor goes away
    if (fd_ >= 0) close(fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Readable (POLLIN) once stop has been requested.
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

}  // namespace tallowgate
