#include "relay/route_state_writer.h"

#include <utility>

namespace tallowgate::relay {

RouteStateWriter::RouteStateWriter(RouteStateFile& file, Failed failed, std::chrono::milliseconds delay)
    : file_(file), failed_(std::move(failed)), delay_(delay), thread_([this] { Run(); }) {}

RouteStateWriter::~RouteStateWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  // The thread is gone: what it left pending (changes of its last delay,
  // or a failed write) is written here.
  if (file_.Pending()) Flush();
}

void RouteStateWriter::Signal() {
  if (due_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(mu_);
    due_.store(true, std::memory_order_release);
  }
  wake_.notify_one();
}

void RouteStateWriter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || due_.load(std::memory_order_relaxed); });
    if (stop_) return;
    // A burst of changes is gathered into one write.
    if (wake_.wait_for(lock, delay_, [this] { return stop_; })) return;
    due_.store(false, std::memory_order_release);
    lock.unlock();
    const bool written = !file_.Pending() || Flush();
    lock.lock();
    // A failed write keeps its changes pending: tried again delay later.
    if (!written) due_.store(true, std::memory_order_release);
  }
}

bool RouteStateWriter::Flush() {
  auto written = file_.Flush();
  if (!written) failed_(written.error());
  return written.has_value();
}

}  // namespace tallowgate::relay
