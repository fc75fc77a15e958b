// The non-blocking sink against outputs that block and against many
// writers at once.
#include "log/nonblock.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/eventually.h"

namespace tallowgate::log {
namespace {

using ::tallowgate::testing::Eventually;

// A pipe whose write end is full: the next write() blocks until someone
// reads.
class FullPipe {
 public:
  FullPipe() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    Fill();
  }
  ~FullPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int WriteFd() const { return fds_[1]; }

  void Fill() {
    const int flags = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'f');
    while (true) {
      const ssize_t n = write(fds_[1], chunk.data(), chunk.size());
      if (n <= 0) break;
      filler_ += static_cast<size_t>(n);
    }
    fcntl(fds_[1], F_SETFL, flags);
  }

  // Reads the filler back, then everything after it up to `lines` line
  // feeds. Bounded: gives up when nothing arrives for ten seconds.
  std::string ReadLines(size_t lines) {
    std::string got;
    size_t skip = filler_, seen = 0;
    char buf[65536];
    while (seen < lines) {
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      const ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      std::string_view chunk(buf, static_cast<size_t>(n));
      const size_t s = std::min(skip, chunk.size());
      skip -= s;
      chunk.remove_prefix(s);
      for (char c : chunk) seen += c == '\n';
      got += chunk;
    }
    filler_ = 0;
    return got;
  }

 private:
  int fds_[2];
  size_t filler_ = 0;
};

// Blocks the sink on its first line, fills the queue, overflows it by
// `drops`, and returns what comes out once the output moves again.
std::string Stall(NonBlockingWriter& w, FullPipe& pipe, const std::string& tag, int drops) {
  pipe.Fill();
  const std::string first = tag + " held\n";
  EXPECT_EQ(w.Write(first), first.size());
  EXPECT_TRUE(Eventually([&] { return w.Queued() == 0; }));  // taken, blocked in write()
  for (size_t i = 0; i < w.Capacity(); ++i) w.Write(fmt::format("{} {}\n", tag, i));
  EXPECT_EQ(w.Queued(), w.Capacity());
  const uint64_t before = w.Dropped();
  for (int i = 0; i < drops; ++i) {
    const std::string line = fmt::format("{} dropped {}\n", tag, i);
    EXPECT_EQ(w.Write(line), line.size());  // returns at once, successfully
  }
  EXPECT_EQ(w.Dropped(), before + drops);
  EXPECT_EQ(w.Queued(), w.Capacity());
  return pipe.ReadLines(w.Capacity() + 2);
}

std::string Expected(const std::string& tag, size_t capacity, int dropped, int total) {
  std::string want = tag + " held\n" +
                     fmt::format("tallowgate: log sink stalled; dropped {} log line(s) (total {})\n", dropped, total);
  for (size_t i = 0; i < capacity; ++i) want += fmt::format("{} {}\n", tag, i);
  return want;
}

TEST(NonBlockingWriterTest, BlockedOutputDropsCountsAndReports) {
  FullPipe pipe;
  NonBlockingWriter w(FdOut(pipe.WriteFd()), 4096);
  EXPECT_EQ(Stall(w, pipe, "first", 10), Expected("first", 4096, 10, 10));
  EXPECT_TRUE(w.Flush(std::chrono::seconds(10)));
  // A second stall reports only its own drops, then the running total.
  EXPECT_EQ(Stall(w, pipe, "second", 5), Expected("second", 4096, 5, 15));
  EXPECT_TRUE(w.Flush(std::chrono::seconds(10)));
}

TEST(NonBlockingWriterTest, FlushWaitsForQueuedLinesButIsBounded) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<std::string> out;  // sink thread only until Flush returns true
  {
    NonBlockingWriter w(
        [&, open](std::string_view line) {
          open.wait();
          out.emplace_back(line);
        },
        16);
    for (int i = 0; i < 10; ++i) w.Write(fmt::format("{}\n", i));
    // Held by the output: the bound ends the wait.
    EXPECT_FALSE(w.Flush(std::chrono::milliseconds(20)));
    gate.set_value();
    EXPECT_TRUE(w.Flush(std::chrono::seconds(10)));
    ASSERT_EQ(out.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], fmt::format("{}\n", i));
  }
}

TEST(NonBlockingWriterTest, ManyWritersLinesWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (true) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  constexpr int kThreads = 8, kLines = 2000;
  const std::string pad(200, 'p');  // longer lines: more chances to split a write
  uint64_t dropped;
  {
    NonBlockingWriter w(FdOut(fds[1]), 64);  // small, so that some lines drop
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) w.Write(fmt::format("w{} {} {}\n", t, i, pad));
      });
    }
    for (auto& th : writers) th.join();
    EXPECT_TRUE(w.Flush(std::chrono::seconds(10)));
    dropped = w.Dropped();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::map<int, int> last;
  uint64_t lines = 0, reported = 0, report_total = 0;
  size_t start = 0;
  while (start < got.size()) {
    const size_t nl = got.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = got.substr(start, nl - start);
    start = nl + 1;
    unsigned long long n, total;
    if (sscanf(line.c_str(), "tallowgate: log sink stalled; dropped %llu log line(s) (total %llu)", &n, &total) == 2) {
      reported += n;
      EXPECT_EQ(total, reported);
      report_total = total;
      continue;
    }
    int t, i;
    char rest[256];
    ASSERT_EQ(sscanf(line.c_str(), "w%d %d %255s", &t, &i, rest), 3) << line;
    EXPECT_EQ(rest, pad) << line;
    EXPECT_EQ(line, fmt::format("w{} {} {}", t, i, pad));
    auto it = last.find(t);
    if (it != last.end()) {
      EXPECT_GT(i, it->second) << "thread " << t << " out of order";
    }
    last[t] = i;
    ++lines;
  }
  EXPECT_EQ(lines + dropped, static_cast<uint64_t>(kThreads) * kLines);
  EXPECT_LE(report_total, dropped);  // drops after the last written line go unreported
}

}  // namespace
}  // namespace tallowgate::log
