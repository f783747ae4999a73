// Notices a resume from sleep (or a forward jump of the wall clock) without help from the OS: two
// tasks sleep for about a second at a time and measure on the wall clock how long each sleep
// really took. A sleep that took far longer than asked resets every running profile, at most once
// per jump even though both tasks see it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>

namespace watch {

using Clock = std::chrono::system_clock;

struct Settings {
  std::chrono::milliseconds base_period = std::chrono::seconds(1);
  std::chrono::milliseconds first_delay = std::chrono::milliseconds(10);
  std::chrono::milliseconds second_delay = std::chrono::milliseconds(100);
  // A sleep across which more than this passed on the wall clock is a jump.
  std::chrono::milliseconds jump = std::chrono::seconds(10);
  // A jump resets only when more than this has passed since the last reset (or the start).
  std::chrono::milliseconds spacing = std::chrono::seconds(5);
};

class Detector {
 public:
  // `reset_profiles` runs on the detector's task after a jump; `now` is the wall clock.
  Detector(
      boost::asio::any_io_executor executor, std::function<void()> reset_profiles,
      std::function<Clock::time_point()> now = [] { return Clock::now(); }, Settings settings = {});

  // Starts the two detector tasks and returns at once; they run for the executor's life.
  void StartWatch();

 private:
  boost::asio::awaitable<void> wakeWatch(std::chrono::milliseconds delay);

  boost::asio::any_io_executor executor_;
  std::function<void()> reset_profiles_;
  std::function<Clock::time_point()> now_;
  Settings settings_;
  std::mutex wakeLock;
  Clock::time_point wake;
};

}  // namespace watch
