#include "relay/route_state_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "relay/route_state_writer.h"

namespace tallowgate::relay {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

RouteRecord Host(uint32_t n, int64_t deadline = 1767225600) {
  RouteRecord r;
  r.Prefix = IPAddr::V4(10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n));
  r.PrefixLen = 32;
  r.Interface = "eth1";
  r.Tag = {static_cast<uint16_t>(100 + n % 1000), static_cast<uint16_t>(n % 7)};
  r.MTU = {1500, 1500};
  r.Deadline = deadline;
  return r;
}

class RouteStateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tallowgate-routestate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "routes").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<RouteStateFile> Open(LoadedRoutes* loaded = nullptr) {
    auto opened = RouteStateFile::Open(path_);
    EXPECT_TRUE(opened) << opened.error().Message();
    if (!opened) return nullptr;
    if (loaded) *loaded = std::move(opened->second);
    return std::move(opened->first);
  }
  LoadedRoutes Reload() {
    LoadedRoutes loaded;
    Open(&loaded);
    return loaded;
  }
  std::string Content() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(RouteStateFileTest, ChangesSurviveAReopen) {
  LoadedRoutes loaded;
  auto file = Open(&loaded);
  EXPECT_TRUE(loaded.Records.empty());
  EXPECT_FALSE(file->Pending());  // a missing file is an empty state, written at the first change
  EXPECT_FALSE(fs::exists(path_));
  for (uint32_t n = 1; n <= 3; ++n) file->Put(Host(n));
  file->Remove(Host(2).Prefix, 32);
  file->Remove(Host(9).Prefix, 32);  // never held
  EXPECT_EQ(file->Size(), 2u);
  EXPECT_EQ(file->Path(), path_);
  ASSERT_TRUE(file->Pending());
  ASSERT_TRUE(file->Flush());
  EXPECT_FALSE(file->Pending());
  EXPECT_EQ(Reload().Records, (std::vector<RouteRecord>{Host(1), Host(3)}));

  // Appended changes: a renewal, a removal, a new route; an unchanged put
  // and the removal of a prefix not held write nothing.
  file->Put(Host(1));
  file->Remove(Host(2).Prefix, 32);
  EXPECT_FALSE(file->Pending());
  file->Put(Host(1, 1767229200));
  file->Remove(Host(3).Prefix, 32);
  file->Put(Host(4));
  ASSERT_TRUE(file->Flush());
  const LoadedRoutes after = Reload();
  EXPECT_EQ(after.Skipped, 0u);
  EXPECT_EQ(after.Records, (std::vector<RouteRecord>{Host(1, 1767229200), Host(4)}));
  EXPECT_EQ(file->Size(), 2u);
}

// Recorded as the kernel holds the route, so that the restore and the
// sweep meet the same prefix.
TEST_F(RouteStateFileTest, PrefixesAreRecordedAsTheKernelHoldsThem) {
  auto file = Open();
  RouteRecord mapped = Host(1);
  mapped.Prefix = *IPAddr::Parse("::ffff:10.0.0.1");
  mapped.PrefixLen = 0;
  RouteRecord v6 = Host(2);
  v6.Prefix = *IPAddr::Parse("2001:db8::2");
  v6.PrefixLen = 0;
  file->Put(mapped);
  file->Put(v6);
  file->Put(Host(1));  // the same route, said the kernel's way
  ASSERT_TRUE(file->Flush());
  RouteRecord v6Host = v6;
  v6Host.PrefixLen = 128;
  EXPECT_EQ(Reload().Records, (std::vector<RouteRecord>{Host(1), v6Host}));
  file->Remove(*IPAddr::Parse("::ffff:10.0.0.1"), 32);
  file->Remove(*IPAddr::Parse("2001:db8::2"), 0);
  EXPECT_EQ(file->Size(), 0u);
}

// A Flush per second over a day of renewals and churn: the file stays
// proportional to the records held.
TEST_F(RouteStateFileTest, CompactionKeepsTheFileProportional) {
  auto file = Open();
  constexpr uint32_t kHeld = 200;
  for (uint32_t n = 0; n < kHeld; ++n) file->Put(Host(n));
  ASSERT_TRUE(file->Flush());
  const uintmax_t oneCopy = fs::file_size(path_);
  uintmax_t largest = 0;
  for (int round = 1; round <= 300; ++round) {
    for (uint32_t n = 0; n < 50; ++n) file->Put(Host((round * 50 + n) % kHeld, 1767225600 + round));
    // Churn: a customer comes and goes.
    file->Put(Host(100000 + round));
    if (round > 1) file->Remove(Host(100000 + round - 1).Prefix, 32);
    ASSERT_TRUE(file->Flush());
    largest = std::max(largest, fs::file_size(path_));
  }
  EXPECT_LE(largest, 3 * oneCopy) << "the file grows like a log";
  const LoadedRoutes loaded = Reload();
  EXPECT_EQ(loaded.Skipped, 0u);
  ASSERT_EQ(loaded.Records.size(), kHeld + 1);
  EXPECT_EQ(file->Size(), kHeld + 1);
  EXPECT_EQ(loaded.Records.back(), Host(100300));
  // Every held route carries its last deadline.
  for (const RouteRecord& record : loaded.Records)
    if (record.Prefix != Host(100300).Prefix) {
      EXPECT_GT(*record.Deadline, 1767225600 + 295) << record.Prefix.String();
    }
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// A crash in the middle of an append leaves a torn last line: the changes
// of every completed Flush are there, and the next Flush writes a clean file
// even with nothing else to say.
TEST_F(RouteStateFileTest, TornTailAfterACrash) {
  {
    auto file = Open();
    file->Put(Host(1));
    file->Put(Host(2));
    ASSERT_TRUE(file->Flush());
    file->Put(Host(3));
    ASSERT_TRUE(file->Flush());  // appended
  }
  const std::string complete = Content();
  const std::string torn = FormatRoutePut(Host(4)) + FormatRouteRemoval(Host(1).Prefix, 32);
  std::ofstream(path_, std::ios::app) << torn.substr(0, torn.size() - 7);

  LoadedRoutes loaded;
  auto file = Open(&loaded);
  EXPECT_EQ(loaded.Skipped, 1u);
  // The put of Host(4) was complete when the crash hit; the removal was not.
  EXPECT_EQ(loaded.Records, (std::vector<RouteRecord>{Host(1), Host(2), Host(3), Host(4)}));
  EXPECT_EQ(file->Size(), 4u);
  ASSERT_TRUE(file->Pending());
  ASSERT_TRUE(file->Flush());
  EXPECT_FALSE(file->Pending());
  const LoadedRoutes clean = Reload();
  EXPECT_EQ(clean.Skipped, 0u);
  EXPECT_EQ(clean.Records, loaded.Records);
  EXPECT_THAT(Content(), StartsWith(std::string(kRouteStateHeader) + "\n"));
}

TEST_F(RouteStateFileTest, DamagedFilesAreRewrittenClean) {
  const std::string good = FormatRoutePut(Host(1));
  const std::string header = std::string(kRouteStateHeader) + "\n";
  const std::string cases[] = {
      "",  // an empty file gets its header before any append
      good,
      header + "garbage\n" + good,
      "tallowgate-route-state 9\n" + good,
      header + good + std::string(100, '\0'),
  };
  for (const std::string& content : cases) {
    std::ofstream(path_, std::ios::trunc) << content;
    auto file = Open();
    file->Put(Host(2));
    ASSERT_TRUE(file->Flush());
    const LoadedRoutes after = Reload();
    EXPECT_EQ(after.Skipped, 0u) << content;
    EXPECT_THAT(Content(), StartsWith(header)) << content;
    EXPECT_EQ(after.Records.back(), Host(2)) << content;
  }
}

// A folder that is gone (or a full or read-only disk): Flush fails, the
// changes wait, and the next Flush that can write them does.
TEST_F(RouteStateFileTest, AFailedWriteKeepsTheChangesPending) {
  path_ = (dir_ / "gone" / "routes").string();
  auto file = Open();
  file->Put(Host(1));
  Status failed = file->Flush();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "writing route state " + path_ + ": open " + path_ + ".tmp: No such file or directory");
  EXPECT_EQ(failed.error().Errno(), ENOENT);
  EXPECT_TRUE(file->Pending());
  // Renewals and churn go on while the writes fail.
  for (int n = 0; n < 5000; ++n) {
    file->Put(Host(2, 1767225600 + n));
    file->Put(Host(1000 + n));
    file->Remove(Host(1000 + n).Prefix, 32);
    if (n % 1000 == 0) {
      EXPECT_FALSE(file->Flush());
    }
  }
  fs::create_directory(dir_ / "gone");
  ASSERT_TRUE(file->Flush());
  EXPECT_FALSE(file->Pending());
  EXPECT_EQ(Reload().Records, (std::vector<RouteRecord>{Host(1), Host(2, 1767225600 + 4999)}));

  if (geteuid() != 0) {  // root writes through a read-only mode
    fs::permissions(dir_ / "gone", fs::perms::owner_read | fs::perms::owner_exec);
    fs::remove(path_);  // no file to append to: the rewrite needs the folder
    file->Put(Host(3));
    EXPECT_FALSE(file->Flush());
    EXPECT_TRUE(file->Pending());
    fs::permissions(dir_ / "gone", fs::perms::owner_all);
    ASSERT_TRUE(file->Flush());
    EXPECT_EQ(Reload().Records.size(), 3u);
  }
}

// A writer thread flushes while the loop records: every change lands, in
// appends and in compactions alike.
TEST_F(RouteStateFileTest, AWriterThreadFlushesWhileTheLoopRecords) {
  auto file = Open();
  std::atomic<bool> done = false;
  std::thread writer([&] {
    while (!done.load()) EXPECT_TRUE(file->Flush());
  });
  for (uint32_t n = 0; n < 20000; ++n) {
    file->Put(Host(n % 500, 1767225600 + n));
    if (n % 3 == 0) file->Remove(Host((n * 7) % 500).Prefix, 32);
  }
  done = true;
  writer.join();
  ASSERT_TRUE(file->Flush());
  std::vector<RouteRecord> want;
  for (uint32_t n = 0; n < 500; ++n) {
    // The last word on each prefix: its last Put or a later Remove.
    int lastPut = -1, lastRemove = -1;
    for (int i = 0; i < 20000; ++i) {
      if (static_cast<uint32_t>(i) % 500 == n) lastPut = i;
      if (i % 3 == 0 && static_cast<uint32_t>(i * 7) % 500 == n) lastRemove = i;
    }
    if (lastPut > lastRemove) want.push_back(Host(n, 1767225600 + lastPut));
  }
  const LoadedRoutes loaded = Reload();
  EXPECT_EQ(loaded.Skipped, 0u);
  EXPECT_EQ(loaded.Records, want);
  EXPECT_EQ(file->Size(), want.size());
}

// Waits (a test's bounded poll) until done holds; whether it did.
template <typename Done>
bool Eventually(Done done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// RouteStateWriter: signalled after the loop's changes, it writes them on
// its own thread (nothing pending without its stop), and every change lands.
TEST_F(RouteStateFileTest, TheWriterThreadWritesWhatTheLoopSignals) {
  auto file = Open();
  std::atomic<int> failures = 0;
  {
    RouteStateWriter writer(*file, [&](const Error&) { ++failures; }, std::chrono::milliseconds(1));
    for (uint32_t n = 0; n < 20000; ++n) {
      file->Put(Host(n % 500, 1767225600 + n));
      if (n % 3 == 0) file->Remove(Host((n * 7) % 500).Prefix, 32);
      writer.Signal();
    }
    EXPECT_TRUE(Eventually([&] { return !file->Pending(); }));
  }
  EXPECT_EQ(failures.load(), 0);
  const LoadedRoutes loaded = Reload();
  EXPECT_EQ(loaded.Skipped, 0u);
  EXPECT_EQ(loaded.Records.size(), file->Size());
}

// A failed write is reported and tried again a delay later until it
// succeeds; stopping ends the delay at once and writes what waits.
TEST_F(RouteStateFileTest, TheWriterRetriesAFailedWriteAndWritesAtItsStop) {
  path_ = (dir_ / "gone" / "routes").string();
  auto file = Open();
  std::mutex mu;
  std::vector<std::string> failures;
  auto failed = [&](const Error& err) {
    std::lock_guard lock(mu);
    failures.push_back(err.Message());
  };
  auto failedCount = [&] {
    std::lock_guard lock(mu);
    return failures.size();
  };
  {
    RouteStateWriter writer(*file, failed, std::chrono::milliseconds(10));
    file->Put(Host(1));
    writer.Signal();
    ASSERT_TRUE(Eventually([&] { return failedCount() >= 2; }));  // tried again without a new signal
    fs::create_directory(dir_ / "gone");
    EXPECT_TRUE(Eventually([&] { return !file->Pending(); }));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(failures[0], "writing route state " + path_ + ": open " + path_ + ".tmp: No such file or directory");
  }
  const size_t failedBefore = failedCount();
  {
    // Signalled, then stopped long before its delay ends.
    RouteStateWriter writer(*file, failed, std::chrono::hours(1));
    file->Put(Host(2));
    writer.Signal();
  }
  EXPECT_FALSE(file->Pending());
  EXPECT_EQ(failedCount(), failedBefore);
  EXPECT_EQ(Reload().Records, (std::vector<RouteRecord>{Host(1), Host(2)}));
}

TEST_F(RouteStateFileTest, AnUnreadableFileFailsToOpen) {
  fs::create_directory(path_);
  auto opened = RouteStateFile::Open(path_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "reading route state " + path_ + ": read: Is a directory");
}

}  // namespace
}  // namespace tallowgate::relay
