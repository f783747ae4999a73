// The time of the last keep-alive ping that reached an events client. The events connections
// stamp it, the keep-alive watchdog reads it, from different tasks: it is read and written whole.
#pragma once

#include <atomic>
#include <chrono>

namespace profile {

class Ping {
 public:
  using Clock = std::chrono::system_clock;

  // Created with the start time, so the watchdog's first look finds a fresh ping.
  explicit Ping(Clock::time_point start = Clock::now()) : time_(start) {}
  Ping(const Ping&) = delete;
  Ping& operator=(const Ping&) = delete;

  void Stamp(Clock::time_point when = Clock::now()) { time_.store(when); }
  Clock::time_point Get() const { return time_.load(); }

 private:
  std::atomic<Clock::time_point> time_;
};

}  // namespace profile
