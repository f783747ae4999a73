// The process-wide logger, as every other unit uses it.
#pragma once

#include <string_view>

#include "errors/error.hpp"
#include "logger/logger.hpp"

namespace logger {

// Sets up logging once, before anything is logged: starts the log file sink and the dispatcher,
// installs `formatter`, adds the hook that copies entries to the log file, writes to standard
// error and sets the level to Info. Later calls do nothing.
void Init();

// Logs `message` at level Error with the single field "error" holding `error`. Returns after
// the entry has been written to standard error; the log file gets it later, rate-limited.
// Before Init the entry goes to standard error only, in the logger's default format.
void LogError(std::string_view message, errors::Error error);

// The process-wide logger itself; it lives until the process ends.
Logger& Default();

}  // namespace logger
