// A structured logger: numbered levels, entries with named fields, hooks per level, a
// replaceable formatter and an output. Any thread may log at any time.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "errors/error.hpp"
#include "logger/entry.hpp"
#include "logger/formatter.hpp"

namespace logger {

// Sees every entry at the levels it lists before the entry is written. A hook may block; the
// logger calls it without holding its lock.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  // A non-null result stops the remaining hooks of this entry; the entry is still written.
  virtual errors::Error Fire(const EntryPtr& entry) = 0;
};

// Receives each entry's whole text in one call; called under the logger's lock.
using Output = std::function<std::error_code(std::string_view text)>;

// The process's standard error, one write per call.
Output StandardError();

class Logger {
 public:
  // Starts at level Info with `defaultFormatter`, writing to standard error, stamping entries
  // with `clock`.
  explicit Logger(WallClock clock = std::chrono::system_clock::now);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetFormatter(std::shared_ptr<const EntryFormatter> formatter);
  std::shared_ptr<const EntryFormatter> Formatter() const;
  void SetOutput(Output output);
  void SetLevel(Level level);
  Level GetLevel() const;
  // Adds `hook` for each level it lists, after the hooks already there.
  void AddHook(std::shared_ptr<Hook> hook);

  // Makes an entry and, unless its level is above the logger's, runs the hooks for that level in
  // the order they were added, formats it and writes it to the output. Returns after the write.
  // Failures to format or to write are reported on standard error and otherwise ignored.
  void Log(Level level, std::string message, Fields fields = {});

 private:
  static constexpr std::size_t kLevels = 6;

  WallClock clock_;
  mutable std::mutex mutex_;
  Level level_ = Level::Info;
  std::shared_ptr<const EntryFormatter> formatter_;
  Output output_;
  std::array<std::vector<std::shared_ptr<Hook>>, kLevels> hooks_;
};

}  // namespace logger
