/*
 * Log copies the level's hooks and the formatter under the mutex, then builds a shared entry, runs
 * the hooks and formats without the lock, and takes it again only to write. The setters and
 * getters lock for each field. The logger's own failures go to stderr directly, never through the
 * output.
 */
#include "logger/logger.hpp"

#include <cerrno>
#include <cstdio>

namespace logger {
namespace {

// Last resort for the logger's reports about itself, when the output cannot be trusted.
void reportOnStandardError(const std::string& text) {
  // Bypasses output_ and the mutex, so a report cannot wait on the logger's lock or loop back into
  // a failing output.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Output StandardError() {
  return [](std::string_view text) -> std::error_code {
    // stderr is unbuffered: one fwrite is one write of the whole text.
    if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() ||
        std::fflush(stderr) != 0) {
      // fwrite or fflush may fail with errno unset; EIO keeps the returned code non-empty, since
      // an empty one reads as success. clearerr lets the next call start without the stuck error
      // flag.
      const int err = errno != 0 ? errno : EIO;
      std::clearerr(stderr);
      return {err, std::generic_category()};
    }
    return {};
  };
}

Logger::Logger(WallClock clock)
    : clock_(std::move(clock)),
      formatter_(std::make_shared<defaultFormatter>()),
      output_(StandardError()) {}

void Logger::SetFormatter(std::shared_ptr<const EntryFormatter> formatter) {
  std::lock_guard lock(mutex_);
  formatter_ = std::move(formatter);
}

std::shared_ptr<const EntryFormatter> Logger::Formatter() const {
  std::lock_guard lock(mutex_);
  return formatter_;
}

void Logger::SetOutput(Output output) {
  std::lock_guard lock(mutex_);
  output_ = std::move(output);
}

void Logger::SetLevel(Level level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

Level Logger::GetLevel() const {
  std::lock_guard lock(mutex_);
  return level_;
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mutex_);
  for (Level level : hook->Levels()) {
    const auto index = static_cast<std::size_t>(level);
    // A level with no slot among the kLevels is skipped, and Log likewise runs no hooks for it.
    if (index < kLevels) hooks_[index].push_back(hook);
  }
}

void Logger::Log(Level level, std::string message, Fields fields) {
  std::vector<std::shared_ptr<Hook>> hooks;
  std::shared_ptr<const EntryFormatter> formatter;
  {
    std::lock_guard lock(mutex_);
    if (level > level_) return;
    const auto index = static_cast<std::size_t>(level);
    // A copy, so the hooks can run after unlocking while AddHook may still append.
    if (index < kLevels) hooks = hooks_[index];
    formatter = formatter_;
  }

  auto entry = std::make_shared<Entry>();
  entry->level = level;
  entry->message = std::move(message);
  entry->fields = std::move(fields);
  entry->time = clock_();
  entry->logger = this;
  const EntryPtr shared = std::move(entry);

  // Hooks may wait (the dispatch queue blocks when full), so they run without the lock.
  for (const auto& hook : hooks) {
    if (auto error = hook->Fire(shared)) {
      reportOnStandardError("logger: Failed to fire hook: " + error->Error() + "\n");
      break;
    }
  }

  Formatted formatted = formatter->Format(*shared);
  if (formatted.error) {
    reportOnStandardError("logger: Failed to format entry: " + formatted.error->Error() + "\n");
    return;
  }

  std::error_code written;
  {
    std::lock_guard lock(mutex_);
    // Writing under the mutex keeps entries from different threads from interleaving and keeps
    // SetOutput from swapping the output mid-call.
    written = output_(formatted.text);
  }
  if (written) reportOnStandardError("logger: Failed to write entry: " + written.message() + "\n");
}

}  // namespace logger
