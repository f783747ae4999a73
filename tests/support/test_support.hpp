// Helpers shared by the tests: temporary directories and scoped environment changes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace testing_support {

// A fresh directory below /tmp, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or unsets, with nullopt) an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string ReadAll(const std::string& path);

// Polls `condition` every 20 ms until it holds or `limit` has passed; its last answer.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// How often `what` occurs in `text`.
std::size_t Count(const std::string& text, const std::string& what);
void WriteAll(const std::string& path, const std::string& data);

}  // namespace testing_support
