// Log levels and the log entry: what a logging call produces and every consumer reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "errors/error.hpp"

namespace logger {

// Lower numbers are more severe; a logger drops entries whose number is above its level.
enum class Level : std::uint8_t { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5 };

// "[PANC]" .. "[INFO]"; Debug and numbers outside the table have the empty tag.
std::string_view Tag(Level level);

// The kinds of value a field can hold.
using Value = std::variant<std::string, std::int64_t, bool, errors::Error>;
// Field names are unique within an entry; consumers must not rely on the iteration order.
using Fields = std::map<std::string, Value, std::less<>>;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class Logger;

// Made afresh by each logging call and never changed once the call hands it on; the queues that
// copy it to the log file hold it after the call returned, so it is shared (`EntryPtr`).
struct Entry {
  Level level = Level::Info;
  std::string message;
  Fields fields;
  std::chrono::system_clock::time_point time;
  // The logger that made it; its formatter renders the entry again for the log file. Loggers
  // outlive every entry they made (the process-wide one is never destroyed).
  Logger* logger = nullptr;
};

using EntryPtr = std::shared_ptr<const Entry>;

}  // namespace logger
