/*
 * Works out paths in the data directory, random hex identifiers, the program's own directory and
 * the Windows bitness. The data directory is created on every call that needs it. GetAuthPath and
 * GetLogPath raise when that fails, while GetTempDir hands the failure back with the path.
 */
#include "utils/paths.hpp"

#include <array>
#include <cstdint>
#include <filesystem>

#include "platform/platform.hpp"
#include "utils/errors.hpp"

namespace utils {
namespace {

// Owner-only read, write and search.
constexpr unsigned kDataDirMode = 0700;

// `dir` is set before creating it, so a caller can still report the path when creation fails.
std::error_code makeDataDir(std::string& dir) {
  dir = platform::DataDirectory();
  return platform::MakeDirectories(dir, kDataDirMode);
}

std::string dataFilePath(const char* name) {
  std::string dir;
  if (auto ec = makeDataDir(dir)) {
    errors::Raise(IoError::Make(errors::FromCode(ec, "mkdir", dir),
                                "utils: Failed to create data directory"));
  }
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

std::string Uuid() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto ec = platform::RandomBytes(bytes)) {
    errors::Raise(IoError::Make(errors::FromCode(ec, "read random source"),
                                "utils: Failed to get random data"));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  // Each byte becomes two digits, high nibble first: byte 0xA7 gives "a7", so 16 bytes give 32
  // characters.
  std::string id(32, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    id[2 * i] = kDigits[bytes[i] >> 4];
    id[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return id;
}

std::string GetRootDir() {
  // Without any argument the program counts as started from the working directory.
  const std::string first = platform::FirstArgument().value_or(".");
  // "C:\app\bin\vpn.exe" with '\' as separator gives "C:\app\bin"; a bare "vpn.exe" has no
  // separator and gives ".".
  const auto sep = first.find_last_of(platform::PathSeparator());
  std::filesystem::path dir = sep == std::string::npos
                                  ? std::filesystem::path(".")
                                  : std::filesystem::path(first.substr(0, sep == 0 ? 1 : sep));
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) errors::Raise(errors::FromCode(ec, "abs", dir.string()));
  // Trailing separators are cut, but a one-character root such as "/" is kept.
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == platform::PathSeparator()) text.pop_back();
  return text;
}

std::string GetWinArch() {
  const auto value = platform::GetEnv("PROGRAMFILES(X86)");
  return value && !value->empty() ? "64" : "32";
}

std::string GetAuthPath() {
  return dataFilePath("auth");
}

std::string GetLogPath() {
  return dataFilePath("skerrivane.log");
}

TempDir GetTempDir() {
  TempDir result;
  // The failure is returned rather than raised, with `path` still filled in.
  if (auto ec = makeDataDir(result.path)) {
    result.error = IoError::Make(errors::FromCode(ec, "mkdir", result.path),
                                 "utils: Failed to create temp directory");
  }
  return result;
}

}  // namespace utils
