#include "log/nonblock.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tallowgate::log {
namespace {
std::atomic<NonBlockingWriter*> g_stdout{nullptr};

// The sink only writes to a descriptor that is open already, so its thread
// gives up every capability it was born with. Capabilities belong to
// threads: the relay drops the one it needs only for binding after the
// sink has started, and this thread would otherwise keep it for the
// process's lifetime. Lowering one's own sets cannot fail for want of
// privilege; should the kernel refuse anyway, nothing changes.
void DropThreadCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
  syscall(SYS_capset, &header, none);
}
}  // namespace

NonBlockingWriter::NonBlockingWriter(Out out, size_t capacity)
    : ch_(capacity), out_(std::move(out)), thread_([this] {
        DropThreadCapabilities();
        Loop();
      }) {}

NonBlockingWriter::~NonBlockingWriter() {
  ch_.Close();
  thread_.join();
}

size_t NonBlockingWriter::Write(std::string_view line) {
  std::string copy(line);
  if (ch_.TryPut(copy)) {
    accepted_.fetch_add(1, std::memory_order_release);
  } else {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  return line.size();
}

bool NonBlockingWriter::Flush(std::chrono::milliseconds bound) {
  const uint64_t target = accepted_.load(std::memory_order_acquire);
  std::unique_lock lock(mu_);
  return writtenCv_.wait_for(lock, bound, [&] { return written_ >= target; });
}

void NonBlockingWriter::Loop() {
  // One line at a time, so that at most capacity lines wait beside the one
  // being written. Ends when the queue is closed and drained.
  while (std::optional<std::string> line = ch_.Take()) {
    out_(*line);
    const uint64_t d = dropped_.load(std::memory_order_relaxed);
    if (d > reported_) {
      const uint64_t n = d - reported_;
      reported_ = d;
      out_(fmt::format("tallowgate: log sink stalled; dropped {} log line(s) (total {})\n", n, d));
    }
    {
      std::lock_guard lock(mu_);
      ++written_;
    }
    writtenCv_.notify_all();
  }
}

NonBlockingWriter::Out FdOut(int fd) {
  return [fd](std::string_view buf) {
    while (!buf.empty()) {
      const ssize_t n = ::write(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      buf.remove_prefix(static_cast<size_t>(n));
    }
  };
}

NonBlockingWriter& StdoutSink() {
  // Leaked on purpose: the sink thread may be blocked on standard output
  // at exit, and a destructor would wait for it.
  static NonBlockingWriter* const sink = [] {
    auto* s = new NonBlockingWriter(FdOut(STDOUT_FILENO), 4096);
    g_stdout.store(s, std::memory_order_release);
    return s;
  }();
  return *sink;
}

void Flush(std::chrono::milliseconds bound) {
  if (NonBlockingWriter* s = g_stdout.load(std::memory_order_acquire)) s->Flush(bound);
}

}  // namespace tallowgate::log
