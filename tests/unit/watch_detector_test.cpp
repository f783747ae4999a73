#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <mutex>

#include "watch/detector.hpp"

namespace {

using namespace std::chrono_literals;
using watch::Clock;

// A wall clock the test moves; it also advances with the steady time the detectors sleep.
class FakeClock {
 public:
  Clock::time_point Now() {
    std::lock_guard lock(mutex_);
    return base_ + offset_ + (std::chrono::steady_clock::now() - steady_start_);
  }
  void Jump(Clock::duration by) {
    std::lock_guard lock(mutex_);
    offset_ += by;
  }

 private:
  std::mutex mutex_;
  Clock::time_point base_ = Clock::now();
  Clock::duration offset_{};
  std::chrono::steady_clock::time_point steady_start_ = std::chrono::steady_clock::now();
};

// Runs two detectors with 20 ms periods for `duration`, applying `jumps` (at, by) on the way.
int CountResets(std::vector<std::pair<std::chrono::milliseconds, Clock::duration>> jumps,
                std::chrono::milliseconds duration) {
  boost::asio::io_context io;
  FakeClock clock;
  int resets = 0;
  watch::Settings settings{20ms, 1ms, 7ms, 1500ms, 1000ms};
  watch::Detector detector(
      io.get_executor(), [&] { ++resets; }, [&] { return clock.Now(); }, settings);
  detector.StartWatch();
  auto start = std::chrono::steady_clock::now();
  std::size_t next = 0;
  while (std::chrono::steady_clock::now() - start < duration) {
    io.run_for(5ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    while (next < jumps.size() && elapsed >= jumps[next].first) clock.Jump(jumps[next++].second);
  }
  return resets;
}

TEST(SleepWakeDetector, OneResetPerForwardJump) {
  // No jump: nothing. One jump after start-up spacing: exactly one reset, although both
  // detectors see it.
  EXPECT_EQ(CountResets({}, 400ms), 0);
  EXPECT_EQ(CountResets({{300ms, 60s}}, 600ms), 1);
}

TEST(SleepWakeDetector, JumpsThatDoNotReset) {
  // Too small to count as a jump.
  EXPECT_EQ(CountResets({{300ms, 300ms}}, 600ms), 0);
  // Backwards never resets.
  EXPECT_EQ(CountResets({{300ms, -60s}}, 600ms), 0);
  // After the clock was set back, a forward jump that leaves it before the last reset time.
  EXPECT_EQ(CountResets({{100ms, -60s}, {300ms, 1s}}, 600ms), 0);
}

TEST(SleepWakeDetector, SecondJumpResetsOnlyAfterTheSpacing) {
  // Each jump moves the clock well past the spacing after the reset before it.
  EXPECT_EQ(CountResets({{300ms, 2s}, {500ms, 2s}}, 800ms), 2);
}

}  // namespace
