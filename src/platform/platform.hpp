// The only code that knows the operating system: where data lives, files with permission bits,
// the random source, the environment and facts about the running process. A Windows build is
// one more implementation of this header (and of process.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace platform {

// Process-wide settings made once at start-up: a write to a closed pipe or socket is reported
// as an error instead of ending the process.
void PrepareProcess();

// C:\ProgramData\Skerrivane on Windows; elsewhere $STATE_DIRECTORY when set, else
// /var/lib/skerrivane.
std::string DataDirectory();

// The platform's path separator.
char PathSeparator();

// Creates `path` and its missing parents with `mode`; an existing directory counts as success.
std::error_code MakeDirectories(const std::string& path, unsigned mode);

// Fills `out` from the OS's cryptographically secure source; a short read is a failure.
std::error_code RandomBytes(std::span<std::uint8_t> out);

// The variable's value, matched as the OS matches environment names; nullopt when unset.
std::optional<std::string> GetEnv(const std::string& name);

// The first command-line argument of this process (the path it was started by); nullopt if none.
std::optional<std::string> FirstArgument();

// The current working directory.
std::error_code CurrentDirectory(std::string& out);

// Identifies the calling thread in stack dumps.
std::uint64_t CurrentThreadId();

enum class PathState { Exists, Missing, Unknown };
// One status query: exists, definitely missing, or the query failed for another reason.
PathState QueryPath(const std::string& path, std::error_code& ec);

// Creates or truncates `path`, writes `data` whole and sets the permission bits to `mode`.
std::error_code WriteFile(const std::string& path, std::string_view data, unsigned mode);

// Creates `path` only if nothing (no file, no link) stands there, with `mode`, and writes `data`.
std::error_code WriteNewFile(const std::string& path, std::string_view data, unsigned mode);

std::error_code ReadFile(const std::string& path, std::string& out);

// Opens `path` for appending (creating it with `mode`), writes `data` in one write, closes it.
// `stage` tells which step failed: "open" or "write".
std::error_code AppendFile(const std::string& path, std::string_view data, unsigned mode,
                           const char*& stage);

std::error_code RemoveFile(const std::string& path);

// Runs `work` in a short-lived copy of this process and returns in `out` the text it produced, so
// that whatever memory the work needs is gone with the copy. False when this platform cannot copy
// the process or the copy failed; the caller then does the work itself.
bool RunInChild(const std::function<std::string()>& work, std::string& out);

// Resident memory of this process in bytes (0 when unknown).
std::size_t ResidentBytes();

}  // namespace platform
