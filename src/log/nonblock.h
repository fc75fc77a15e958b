// The non-blocking log sink: a bounded queue of lines in front of a real
// output, drained by a sink thread of its own. A thread that logs never
// waits for the output; when the queue is full the line is dropped and
// counted, and the sink reports the loss after the next line it writes:
//
//   tallowgate: log sink stalled; dropped 12 log line(s) (total 40)
//
// The report is plain text, not a log event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/queue.h"

namespace tallowgate::log {

// How long an orderly exit waits for queued log lines (Flush).
inline constexpr std::chrono::milliseconds kExitFlushBound{1000};

class NonBlockingWriter {
 public:
  // Writes a whole buffer to the real output, blocking as long as that
  // takes. Runs on the sink thread only. Its failures are ignored.
  using Out = std::function<void(std::string_view)>;

  // Starts the sink thread. capacity is the number of lines that may wait.
  NonBlockingWriter(Out out, size_t capacity);
  // Stops taking lines, lets the sink thread write what is queued and joins
  // it. Blocks as long as the output does: destroy a writer only when its
  // output can make progress (the process-wide sink is never destroyed).
  ~NonBlockingWriter();
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // Hands one line (a private copy) to the sink without waiting, or drops
  // and counts it when the queue is full. Always returns line.size().
  // Any thread.
  size_t Write(std::string_view line);

  // Waits until every line whose Write returned before this call has been
  // written to the output, or until bound has passed. True when all were
  // written. Any thread but the sink's.
  bool Flush(std::chrono::milliseconds bound);

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  size_t Queued() const { return ch_.Size(); }
  size_t Capacity() const { return ch_.Capacity(); }

 private:
  void Loop();

  BoundedQueue<std::string> ch_;
  Out out_;
  std::atomic<uint64_t> dropped_{0};
  uint64_t reported_ = 0;  // sink thread only
  std::atomic<uint64_t> accepted_{0};
  std::mutex mu_;
  std::condition_variable writtenCv_;
  uint64_t written_ = 0;  // guarded by mu_
  std::thread thread_;    // last: starts after everything above exists
};

// A blocking Out over a file descriptor: writes the whole buffer, resuming
// after short writes and EINTR, giving up on any other error.
NonBlockingWriter::Out FdOut(int fd);

// The process-wide sink on standard output: 4096 lines, created by the
// first call (concurrent first calls create one), never replaced or
// destroyed.
NonBlockingWriter& StdoutSink();

// Drains the process-wide sink, waiting at most bound, so that lines logged
// just before an orderly exit reach standard output while a blocked output
// still cannot hold the exit. Does nothing when the sink was never created.
// Call it on every orderly exit (status 0, or 1 after a start-up failure).
void Flush(std::chrono::milliseconds bound = kExitFlushBound);

}  // namespace tallowgate::log
