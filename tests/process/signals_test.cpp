// SIGHUP reloads and the shutdown signal task, with real signals sent to
// this process.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logger.h"
#include "log/output.h"
#include "process/reload.h"
#include "process/signals.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace tallowgate::process {
namespace {

using log::Global;
using log::Init;
using log::InitConsole;
using log::LoggingConfig;

using ::tallowgate::testing::Eventually;
using ::testing::ElementsAre;

// As main does: before any thread of the test binary exists.
const bool kBlocked = (BlockShutdownAndReloadSignals(), true);

class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kBlocked);
    BlockShutdownAndReloadSignals();
    log::testing::OverrideWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    log::testing::OverrideWriter({});
    InitConsole();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(std::string_view needle) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(SignalsTest, SIGHUPsDuringAReloadMergeIntoOneMore) {
  Init({.FilterDirectives = "info", .JSONOutput = true});
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};
  std::stop_source ctx;
  auto started = HandleSIGHUP(ctx.get_token(), [&]() -> Result<LoggingConfig> {
    if (calls.fetch_add(1) == 0) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
    }
    return LoggingConfig{.FilterDirectives = "info", .JSONOutput = true};
  });
  ASSERT_TRUE(started);
  auto task = std::move(*started);

  kill(getpid(), SIGHUP);
  ASSERT_TRUE(Eventually([&] { return calls == 1; }));
  for (int i = 0; i < 10; ++i) kill(getpid(), SIGHUP);  // all while the first reload runs
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return Count("Logging configuration reloaded") == 2; }));
  ctx.request_stop();
  task->Stop();
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(Lines(), ElementsAre(R"({"level":"info","message":"Received SIGHUP, reloading configuration..."})"
                                   "\n",
                                   R"({"level":"info","message":"Logging configuration reloaded"})"
                                   "\n",
                                   R"({"level":"info","message":"Received SIGHUP, reloading configuration..."})"
                                   "\n",
                                   R"({"level":"info","message":"Logging configuration reloaded"})"
                                   "\n"));
}

TEST_F(SignalsTest, ReloadAppliesNewSettingsOrLogsTheFailure) {
  // At level error the announcement is not written; the new level info
  // lets the confirmation through, in the new (console) layout.
  setenv("NO_COLOR", "1", 1);
  Init({.FilterDirectives = "error", .JSONOutput = true});
  std::atomic<int> calls{0};
  std::stop_source ctx;
  auto started = HandleSIGHUP(ctx.get_token(), [&]() -> Result<LoggingConfig> {
    if (calls.fetch_add(1) == 1) return Fail(tallowgate::Error("reading config file: no such file"));
    return LoggingConfig{.FilterDirectives = "info"};
  });
  ASSERT_TRUE(started);
  auto task = std::move(*started);
  kill(getpid(), SIGHUP);
  ASSERT_TRUE(Eventually([&] { return Lines().size() == 1; }));
  EXPECT_EQ(Lines()[0], "<nil> INF Logging configuration reloaded\n");
  EXPECT_EQ(Global().Config().FilterDirectives, "info");

  kill(getpid(), SIGHUP);
  ASSERT_TRUE(Eventually([&] { return Lines().size() == 3; }));
  EXPECT_EQ(Lines()[1], "<nil> INF Received SIGHUP, reloading configuration...\n");
  EXPECT_EQ(Lines()[2], "<nil> ERR Failed to reload configuration error=\"reading config file: no such file\"\n");
  EXPECT_EQ(Global().Config().FilterDirectives, "info");
  unsetenv("NO_COLOR");
  ctx.request_stop();
}

// A SIGHUP that comes with the shutdown signal must not end the process
// between the reload task's end and the exit with its own status.
TEST_F(SignalsTest, AfterShutdownSIGHUPNeverEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::stop_source ctx;
        auto task = std::move(*HandleSIGHUP(ctx.get_token(), [] { return Result<LoggingConfig>(LoggingConfig{}); }));
        ctx.request_stop();
        task.reset();
        kill(getpid(), SIGHUP);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalsTest, AStuckReloadHoldsTheShutdownOnlyForTheBound) {
  Init({.FilterDirectives = "info", .JSONOutput = true});
  // The loader blocks until released; it and the thread may outlive Stop.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, entered = false, left = false;
  };
  auto gate = std::make_shared<Gate>();
  std::stop_source ctx;
  auto task = std::move(*HandleSIGHUP(ctx.get_token(), [gate]() -> Result<LoggingConfig> {
    std::unique_lock lock(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
    gate->left = true;
    gate->cv.notify_all();
    return Fail("released");
  }));
  kill(getpid(), SIGHUP);
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
  }
  ctx.request_stop();
  EXPECT_FALSE(task->Stop(std::chrono::milliseconds(50)));  // returns with the loader still inside
  EXPECT_EQ(Count("Reload still running at shutdown, not waiting for it"), 1u);
  std::unique_lock lock(gate->mu);
  EXPECT_FALSE(gate->left);
  gate->open = true;
  gate->cv.notify_all();
  EXPECT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->left; }));
  lock.unlock();
  // Its last line, before the fixture's writer goes.
  EXPECT_TRUE(Eventually([&] { return Count("Failed to reload configuration") == 1; }));
}

TEST_F(SignalsTest, FirstShutdownSignalStopsLaterOnesChangeNothing) {
  tallowgate::testing::CaptureLines logs;
  std::stop_source ctx;
  auto started = WatchShutdownSignals(ctx);
  ASSERT_TRUE(started);
  auto task = std::move(*started);
  kill(getpid(), SIGTERM);
  ASSERT_TRUE(Eventually([&] { return ctx.stop_requested(); }));
  kill(getpid(), SIGINT);  // stays pending; the process goes on
  task.reset();
  EXPECT_THAT(logs.Lines(), ElementsAre(R"({"level":"info","message":"Received shutdown signal"})"));

  // Consume the pending SIGINT so later tests start clean.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  const timespec zero{};
  EXPECT_EQ(sigtimedwait(&set, nullptr, &zero), SIGINT);

  // A context stopped by someone else ends the task without a signal.
  std::stop_source other;
  auto quiet = std::move(*WatchShutdownSignals(other));
  other.request_stop();
  quiet.reset();
  EXPECT_EQ(logs.Lines().size(), 1u);
}

}  // namespace
}  // namespace tallowgate::process
