/*
 * Tests the limiter, which lets an entry through only when no entry with the same message hash has
 * passed within the window. A FakeClock is used so time moves only when a test moves it. The
 * 32-bit FNV-1a function is checked first on its own, since the collision test shows the limiter
 * keys its window on that hash rather than on the text.
 */
#include <gtest/gtest.h>

#include "logger/limiter.hpp"
#include "support/logger_support.hpp"

namespace {

using logger::Level;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing_support::FakeClock;
using testing_support::MakeEntry;

// Every Check uses this window, and the clock steps below are chosen around it. For example, 3 s
// minus 1 ns must still be refused.
constexpr nanoseconds kWindow = seconds(3);

// Two different messages with the same 32-bit FNV-1a hash (0x7ae6450a).
constexpr const char* kCollidingA = "profile: Error 48";
constexpr const char* kCollidingB = "profile: Error 1117284";

TEST(Fnv1a32, MatchesPublishedValues) {
  EXPECT_EQ(logger::Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(logger::Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(logger::Fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(logger::Fnv1a32(std::string_view("\xff\x00", 2)), 0x6e1e20cau);
}

// clock is declared before limit, so it is built first and can hand its Clock() to the limiter's
// constructor.
class LimiterTest : public testing::Test {
 protected:
  // Always checks at Error level, so only the message text and the fields vary between calls.
  bool Check(const std::string& message, logger::Fields fields = {}) {
    return limit.Check(*MakeEntry(Level::Error, message, std::move(fields)), kWindow);
  }

  FakeClock clock;
  logger::limiter limit{clock.Clock()};
};

TEST_F(LimiterTest, PassesAgainExactlyWhenTheWindowHasPassed) {
  EXPECT_TRUE(Check("m"));
  clock.Advance(kWindow - nanoseconds(1));
  EXPECT_FALSE(Check("m"));
  clock.Advance(nanoseconds(1));
  EXPECT_TRUE(Check("m"));
}

// With a 3 s window and one check per second, passes at 0, 3, 6 and 9 show that the refused checks
// at 1 and 2 do not restart the window. If they did, only 0 would pass.
TEST_F(LimiterTest, RefusedEntriesDoNotMoveTheWindow) {
  std::vector<int> passed_at;
  for (int second = 0; second < 10; ++second) {
    if (Check("handlers: Handler error")) passed_at.push_back(second);
    clock.Advance(seconds(1));
  }
  EXPECT_EQ(passed_at, (std::vector<int>{0, 3, 6, 9}));
}

TEST_F(LimiterTest, WindowIsPerMessageTextAndIgnoresFields) {
  EXPECT_TRUE(Check("a: x", {{"error", std::string("one")}}));
  EXPECT_TRUE(Check("b: y"));
  EXPECT_FALSE(Check("a: x", {{"error", std::string("two")}}));
  EXPECT_FALSE(Check("b: y"));
}

TEST_F(LimiterTest, MessagesWithEqualHashesShareOneWindow) {
  ASSERT_NE(std::string(kCollidingA), kCollidingB);
  ASSERT_EQ(logger::Fnv1a32(kCollidingA), logger::Fnv1a32(kCollidingB));
  EXPECT_TRUE(Check(kCollidingA));
  EXPECT_FALSE(Check(kCollidingB));
  clock.Advance(kWindow);
  EXPECT_TRUE(Check(kCollidingB));
  EXPECT_FALSE(Check(kCollidingA));
}

// After the clock jumps back ten seconds the entry is still refused. Passing again waits for the
// recorded pass time plus the window, not for a window measured from the jump.
TEST_F(LimiterTest, ClockSetBackRefusesUntilRecordedTimePlusWindow) {
  const auto recorded = clock.Now();
  EXPECT_TRUE(Check("m"));
  clock.Set(recorded - seconds(10));
  EXPECT_FALSE(Check("m"));
  clock.Set(recorded + kWindow - nanoseconds(1));
  EXPECT_FALSE(Check("m"));
  clock.Set(recorded + kWindow);
  EXPECT_TRUE(Check("m"));
}

TEST_F(LimiterTest, ClearForgetsEveryMessage) {
  EXPECT_TRUE(Check("m"));
  limit.Clear();
  EXPECT_TRUE(Check("m"));
}

}  // namespace
