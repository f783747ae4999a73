// Test doubles for the logging unit: a controllable wall clock, an output that records every
// write, and a bounded wait for what other threads do.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/entry.hpp"
#include "logger/logger.hpp"

namespace testing_support {

class FakeClock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  // Starts at a fixed, ordinary date so that going back and forth stays far from the epoch.
  FakeClock() : ns_(std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 54)).count()) {}

  time_point Now() const {
    return time_point(
        std::chrono::duration_cast<time_point::duration>(std::chrono::nanoseconds(ns_.load())));
  }
  void Advance(std::chrono::nanoseconds by) { ns_ += by.count(); }
  void Set(time_point at) {
    ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  }
  logger::WallClock Clock() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<std::int64_t> ns_;
};

// Stands in for standard error: keeps each write as one string.
class CapturedOutput {
 public:
  logger::Output Sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      writes_.emplace_back(text);
      changed_.notify_all();
      return std::error_code{};
    };
  }

  std::vector<std::string> Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  // Waits (at most `bound`) until `done` holds for the writes so far; answers whether it did.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::seconds bound = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return done(writes_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> writes_;
};

// Polls `done` every millisecond for at most `bound`; answers whether it came true.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline logger::EntryPtr MakeEntry(logger::Level level, std::string message,
                                  logger::Fields fields = {}, logger::Logger* owner = nullptr) {
  auto entry = std::make_shared<logger::Entry>();
  entry->level = level;
  entry->message = std::move(message);
  entry->fields = std::move(fields);
  entry->logger = owner;
  return entry;
}

}  // namespace testing_support
