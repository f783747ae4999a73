// The data directory and the paths of the files kept in it, random identifiers and host facts.
// Nothing is cached: every call works its answer out afresh (the data directory is re-created
// when it has been removed).
#pragma once

#include <string>

#include "errors/error.hpp"

namespace utils {

// 32 lower-case hex characters from 16 fresh random bytes.
// Raises IoError "utils: Failed to get random data".
std::string Uuid();

// Absolute, cleaned directory of the path this program was started by (its first argument).
// A start by bare file name gives the current working directory. Raises the path error unchanged.
std::string GetRootDir();

// "64" when "PROGRAMFILES(X86)" is set and not empty, else "32".
std::string GetWinArch();

// The access key file path; creates the data directory (0700).
// Raises IoError "utils: Failed to create data directory".
std::string GetAuthPath();

// The log file path; creates the data directory (0700), raising like GetAuthPath.
std::string GetLogPath();

struct TempDir {
  std::string path;
  errors::Error error;  // IoError "utils: Failed to create temp directory", or null
};
// The data directory for a profile's files; creates it (0700) and returns, never raises, a failure.
TempDir GetTempDir();

}  // namespace utils
