// The bounded first-in first-out queue that carries every hand-off between
// the relay's threads: raw frames, parsed packets, client and server
// messages, log lines.
//
// Producers wait while the queue is full (Put, PutBatch) or give up at once
// (TryPut); consumers wait while it is empty. A waiting Put or Take also
// returns when the stop token passed to it is triggered, so shutdown never
// waits on a full or empty queue. Close ends the stream: consumers drain what
// is queued and then see the end.
//
// Hand-off is cheap: a condition variable is signalled only when a thread is
// waiting on it, PutBatch and TakeBatch move runs of elements under one
// lock, and a producer waiting on a full queue is woken only once the queue
// is down to half.
//
// A Waker lets one thread wait on several queues at once (the event loop):
// each queue given the waker notifies it after every Put. While the waiting
// thread is busy, a notification is one atomic exchange. The thread may also
// wait in poll() on descriptors of its own and the queues together
// (PollFd, BeginPoll, EndPoll).
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace tallowgate {

// Wakes one waiting thread when any of the queues it watches receives an
// element, or when its stop token fires. Notifications that come while
// nobody waits are remembered, so none is lost between a check and a Wait.
class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker() {
    if (fd_ >= 0) close(fd_);
  }

  void Notify() {
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(mu_);
    if (waiting_) cv_.notify_one();
    if (polling_ && !written_) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
      written_ = true;
    }
  }

  // A descriptor that polls readable (POLLIN) when a notification comes
  // between BeginPoll and EndPoll; -1 if it cannot be made (no descriptors
  // left), and then BeginPoll always says not to sleep.
  int PollFd() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_;
  }
  // Before the waiting thread polls PollFd with its own descriptors: false
  // when a notification came since the previous wait returned (the thread
  // must look at its queues instead of sleeping), else true, and from now
  // on a notification makes PollFd readable. Every true is followed by
  // EndPoll once the poll returns.
  bool BeginPoll() {
    std::lock_guard lock(mu_);
    if (fd_ < 0 || pending_.exchange(false, std::memory_order_acq_rel)) return false;
    polling_ = true;
    return true;
  }
  void EndPoll() {
    std::lock_guard lock(mu_);
    polling_ = false;
    pending_.store(false, std::memory_order_release);
    if (written_) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(fd_, &count, sizeof count);
      written_ = false;
    }
  }
  // Returns after a Notify since the previous Wait returned, or when stop
  // is requested.
  void Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.wait(lock, stop, [&] { return pending_.load(std::memory_order_acquire); });
    waiting_ = false;
    pending_.store(false, std::memory_order_release);
  }
  // As Wait, and returns at deadline at the latest.
  void WaitUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.wait_until(lock, stop, deadline, [&] { return pending_.load(std::memory_order_acquire); });
    waiting_ = false;
    pending_.store(false, std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> pending_{false};
  bool waiting_ = false;
  int fd_ = -1;           // eventfd, made by PollFd
  bool polling_ = false;  // between BeginPoll and EndPoll
  bool written_ = false;  // fd_ holds a count to read
};

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t Capacity() const { return capacity_; }

  // Notified after every successful put, under the queue's lock: once
  // SetWaker(nullptr) (or another waker) returns, the old waker is never
  // touched again and may be destroyed.
  void SetWaker(Waker* waker) {
    std::lock_guard lock(mu_);
    waker_ = waker;
  }

  // Queues item, waiting while the queue is full. Returns false, without
  // queuing, when stop is requested first or the queue is closed.
  bool Put(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (items_.size() >= capacity_ && !closed_) {
      ++waitingPutters_;
      notFull_.wait(lock, stop, [&] { return items_.size() < capacity_ || closed_; });
      --waitingPutters_;
    }
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    if (waitingTakers_) notEmpty_.notify_one();
    if (waker_) waker_->Notify();
    return true;
  }

  // Queues the elements of items in order: as many as there is room for
  // under one hold of the lock, then waits for room for the rest. Returns
  // the number queued, all of them unless stop is requested or the queue
  // is closed first. Queued elements are moved from.
  size_t PutBatch(std::span<T> items, std::stop_token stop = {}) {
    size_t done = 0;
    std::unique_lock lock(mu_);
    while (done < items.size()) {
      if (items_.size() >= capacity_ && !closed_) {
        ++waitingPutters_;
        notFull_.wait(lock, stop, [&] { return items_.size() < capacity_ || closed_; });
        --waitingPutters_;
      }
      if (closed_ || items_.size() >= capacity_) break;
      while (done < items.size() && items_.size() < capacity_) items_.push_back(std::move(items[done++]));
      if (waitingTakers_) notEmpty_.notify_all();
      if (waker_) waker_->Notify();
    }
    return done;
  }

  // Queues item only if there is room now. On false, item is left as it was.
  bool TryPut(T& item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    if (waitingTakers_) notEmpty_.notify_one();
    if (waker_) waker_->Notify();
    return true;
  }
  bool TryPut(T&& item) { return TryPut(item); }

  // The oldest element, waiting while the queue is empty. nullopt when stop
  // is requested, or when the queue is closed and drained.
  std::optional<T> Take(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!WaitNotEmpty(lock, stop)) return std::nullopt;
    return PopLocked();
  }

  // The oldest element if there is one now.
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Waits like Take, then moves up to max queued elements (all, when max is
  // 0) onto the end of out. Returns the number moved; 0 means stopped or
  // closed and drained.
  size_t TakeBatch(std::vector<T>& out, size_t max = 0, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!WaitNotEmpty(lock, stop)) return 0;
    return MoveLocked(out, max);
  }

  // Moves up to max elements queued now (all, when max is 0) onto the end
  // of out, without waiting. Returns the number moved.
  size_t TryTakeBatch(std::vector<T>& out, size_t max = 0) {
    std::lock_guard lock(mu_);
    return MoveLocked(out, max);
  }

  // Ends the stream: Put fails from now on, Take drains and then reports
  // the end. Waiting threads are released. Closing twice is harmless.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    if (waker_) waker_->Notify();
  }

  // Closed and nothing left to take.
  bool Finished() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  bool Empty() const {
    std::lock_guard lock(mu_);
    return items_.empty();
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  bool WaitNotEmpty(std::unique_lock<std::mutex>& lock, std::stop_token& stop) {
    if (stop.stop_requested()) return false;
    if (items_.empty() && !closed_) {
      ++waitingTakers_;
      notEmpty_.wait(lock, stop, [&] { return !items_.empty() || closed_; });
      --waitingTakers_;
    }
    return !items_.empty() && !stop.stop_requested();
  }

  size_t MoveLocked(std::vector<T>& out, size_t max) {
    size_t n = items_.size();
    if (max && n > max) n = max;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    if (n) WakePuttersLocked();
    return n;
  }

  T PopLocked() {
    T item = std::move(items_.front());
    items_.pop_front();
    WakePuttersLocked();
    return item;
  }

  // A producer waiting on a full queue is woken once the queue is down to
  // half its capacity, not at every element taken: it then queues a run of
  // elements per wake-up instead of one, and producer and consumer do not
  // take turns on the CPU element by element. Consumers take until the
  // queue is empty before they wait, so the wake-up always comes.
  void WakePuttersLocked() {
    if (waitingPutters_ && items_.size() <= capacity_ / 2) notFull_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> items_;
  size_t waitingTakers_ = 0;
  size_t waitingPutters_ = 0;
  bool closed_ = false;
  Waker* waker_ = nullptr;
};

}  // namespace tallowgate
