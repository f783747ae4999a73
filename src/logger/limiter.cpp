/*
 * Check hashes each message and lets it pass, recording the time, unless the time stored under
 * that hash is closer than the limit.
 */
#include "logger/limiter.hpp"

namespace logger {

std::uint32_t Fnv1a32(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 16777619u;
  }
  return hash;
}

limiter::limiter(WallClock clock) : clock_(std::move(clock)) {}

bool limiter::Check(const Entry& entry, std::chrono::nanoseconds limit) {
  const auto hash = Fnv1a32(entry.message);
  const auto now = clock_();
  if (const auto found = passed_.find(hash);
      found != passed_.end() && now - found->second < limit) {
    return false;
  }
  passed_[hash] = now;
  return true;
}

}  // namespace logger
