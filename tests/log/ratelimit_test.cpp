// Rate limiting of events triggered by outside input.
#include "log/ratelimit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tallowgate::log {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

class RateLimitTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_{};
  EventLimiter limits_{1s, [this] { return now_; }};
  tallowgate::testing::CaptureLines logs_;

  void Bad(int n) { log::AtWarn(limits_).Int("n", n).Msg("bad frame"); }
  void Worse() { log::AtError(limits_).Msg("worse frame"); }
};

TEST_F(RateLimitTest, FirstWrittenThenOnePerIntervalCarryingTheNumberSuppressed) {
  for (int i = 0; i < 5; ++i) Bad(i);  // a burst: only the first
  now_ += 999ms;
  Bad(5);  // still inside the second
  now_ += 1ms;
  Bad(6);  // a second after the last written: carries the five held back
  Bad(7);
  now_ += 10s;
  Bad(8);  // after a quiet spell: one held back since
  now_ += 10s;
  Bad(9);  // nothing held back: no field
  EXPECT_THAT(logs_.Lines(),
              ElementsAre(R"({"level":"warn","n":0,"message":"bad frame"})",
                          R"({"level":"warn","suppressed":5,"n":6,"message":"bad frame"})",
                          R"({"level":"warn","suppressed":1,"n":8,"message":"bad frame"})",
                          R"({"level":"warn","n":9,"message":"bad frame"})"));
}

// A burst that no later event follows is still accounted for: once its
// interval ends, one line per kind with the count, at the kind's level.
TEST_F(RateLimitTest, AnIntervalEndingWithEventsHeldBackIsReportedOnce) {
  int wakes = 0;
  limits_.WakeOnHoldBack([&] { ++wakes; });
  EXPECT_EQ(limits_.UntilReport(), std::nullopt);  // nothing held back: no timer
  for (int i = 0; i < 3; ++i) Bad(i);
  Worse();
  Worse();
  EXPECT_EQ(wakes, 2);  // once for each kind that starts holding back
  EXPECT_EQ(limits_.UntilReport(), 1s);
  now_ += 999ms;
  limits_.ReportHeldBack();  // the interval has not ended
  EXPECT_EQ(limits_.UntilReport(), 1ms);
  now_ += 1ms;
  limits_.ReportHeldBack();
  limits_.ReportHeldBack();
  EXPECT_EQ(limits_.UntilReport(), std::nullopt);
  Bad(3);  // let through as usual, with nothing left to carry
  EXPECT_THAT(logs_.Lines(),
              ElementsAre(R"({"level":"warn","n":0,"message":"bad frame"})",
                          R"({"level":"error","message":"worse frame"})",
                          R"({"level":"warn","event":"bad frame","suppressed":2,"message":"Log events suppressed"})",
                          R"({"level":"error","event":"worse frame","suppressed":1,"message":"Log events suppressed"})",
                          R"({"level":"warn","n":3,"message":"bad frame"})"));
}

TEST_F(RateLimitTest, EachStatementHasItsOwnBudget) {
  Bad(1);
  Worse();
  Bad(2);
  Worse();
  EXPECT_THAT(logs_.Lines(), ElementsAre(R"({"level":"warn","n":1,"message":"bad frame"})",
                                         R"({"level":"error","message":"worse frame"})"));
}

TEST_F(RateLimitTest, EventsBelowTheMinimumLevelAreNeitherWrittenNorCounted) {
  SetMinLevel(Level::kError);
  Bad(1);
  Bad(2);
  SetMinLevel(Level::kTrace);
  Bad(3);  // the first the limiter sees
  EXPECT_THAT(logs_.Lines(), ElementsAre(R"({"level":"warn","n":3,"message":"bad frame"})"));
}

TEST_F(RateLimitTest, LimitersAreIndependent) {
  EventLimiter other{1s, [this] { return now_; }};
  for (EventLimiter* l : {&limits_, &other, &limits_, &other}) log::AtWarn(*l).Msg("same statement");
  EXPECT_EQ(logs_.Lines().size(), 2u);
}

}  // namespace
}  // namespace tallowgate::log
