// Lets each distinct message through at most once per window of wall-clock time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "logger/entry.hpp"

namespace logger {

// 32-bit FNV-1a (offset basis 2166136261, prime 16777619, xor before multiply).
std::uint32_t Fnv1a32(std::string_view bytes);

// Messages are told apart by their FNV-1a hash alone, so two messages with equal hashes share a
// window. Not thread-safe: its one user is the dispatcher thread.
class limiter {
 public:
  explicit limiter(WallClock clock = std::chrono::system_clock::now);

  // True when at least `limit` has passed since the last entry with this message that passed
  // (or none did); the pass is then recorded. A refused entry does not move the window, and a
  // recorded time in the future (clock set back) refuses until that time plus `limit`.
  bool Check(const Entry& entry, std::chrono::nanoseconds limit);

  void Clear() { passed_.clear(); }

 private:
  WallClock clock_;
  std::unordered_map<std::uint32_t, std::chrono::system_clock::time_point> passed_;
};

}  // namespace logger
