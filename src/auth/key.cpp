/*
 * Loads or creates the access key file and compares presented keys against it. Init reads any
 * existing path as is. Otherwise it writes a fresh identifier with a create-new call and reads the
 * file instead when another writer was first. Any other file failure is wrapped once as
 * WriteError.
 */
#include "auth/key.hpp"

#include <cerrno>

#include "auth/errors.hpp"
#include "platform/platform.hpp"
#include "utils/paths.hpp"

namespace auth {
namespace {

errors::Error failed(std::error_code ec, std::string_view op, std::string_view path) {
  return WriteError::Make(errors::FromCode(ec, op, path), "auth: Failed to auth key");
}

errors::Error readKey(const std::string& path, std::string& key) {
  std::string content;
  if (auto ec = platform::ReadFile(path, content)) return failed(ec, "open", path);
  key = std::move(content);
  return nullptr;
}

}  // namespace

errors::Error Init(std::string& key) {
  const std::string path = utils::GetAuthPath();
  std::error_code ec;
  // Any state other than Missing leads to reading, which reports its own failure if the path can't
  // be read.
  if (platform::QueryPath(path, ec) != platform::PathState::Missing) return readKey(path, key);

  const std::string fresh = utils::Uuid();
  if (auto write_ec = platform::WriteNewFile(path, fresh, kKeyFileMode)) {
    // Another process made the file a moment ago: its key is the one to use.
    if (write_ec == std::errc::file_exists) return readKey(path, key);
    return failed(write_ec, "open", path);
  }
  key = fresh;
  return nullptr;
}

bool Matches(std::string_view key, std::string_view presented) {
  // Lengths are checked first, then every byte is scanned: "abc" against "abd" still walks all
  // three bytes before answering false.
  if (presented.empty() || presented.size() != key.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    diff |= static_cast<unsigned char>(key[i] ^ presented[i]);
  }
  return diff == 0;
}

}  // namespace auth
