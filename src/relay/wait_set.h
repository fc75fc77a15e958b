// The descriptors the event loop waits on, and its wait.
//
// The descriptors sit in an epoll instance that keeps them in the kernel
// from one wait to the next: a wake-up by one of them costs that one alone,
// where poll() puts the thread on every descriptor's wait queue and takes
// it off again at each wait, and asks every descriptor twice.
//
// A descriptor may instead be polled directly (the loop does so with a
// capture while it brings frames): in an epoll instance, every frame that
// lands in a capture's ring passes through the instance's wake-up as it
// comes, even while the loop is busy relaying, which costs a busy client
// path more than poll() does. While any descriptor is polled directly, the
// wait is a poll() on those and on the instance, and the instance is asked
// which of its descriptors are ready only when poll() says one is.
//
// Should the system refuse the instance, or a descriptor in it, every
// descriptor is polled directly from then on.
//
// Not thread-safe: the event loop's thread owns it.
#pragma once
#include <poll.h>
#include <sys/epoll.h>

#include <cstddef>
#include <vector>

namespace tallowgate::relay {

class WaitSet {
 public:
  WaitSet();
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  // The descriptors of the next waits, by position; -1 holds a position
  // without one. direct[i]: position i's descriptor is polled directly
  // rather than kept in the instance. Only the positions that changed since
  // the last call touch the instance.
  void Watch(const std::vector<int>& fds, const std::vector<bool>& direct);

  // Waits until a descriptor is ready or timeoutMs has passed (-1: no
  // limit); ready[i] tells whether position i's descriptor is readable, or
  // in error or hung up (its read says which).
  void Wait(int timeoutMs, std::vector<bool>& ready);

  // Whether the instance is in use (false: the system refused it).
  bool Kept() const { return epoll_ >= 0; }

 private:
  // Whether position at of (fds, direct) belongs in the instance.
  static bool InSet(const std::vector<int>& fds, const std::vector<bool>& direct, size_t at);
  void GiveUpInstance();
  // epoll_wait on the instance, its ready positions marked in ready.
  void WaitInSet(int timeoutMs, std::vector<bool>& ready);

  int epoll_;
  std::vector<int> watched_;
  std::vector<bool> direct_;
  std::vector<epoll_event> events_;
  std::vector<pollfd> polled_;
  std::vector<size_t> polledAt_;  // the position of each directly polled descriptor
};

}  // namespace tallowgate::relay
