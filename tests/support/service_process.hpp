// Runs the built service binary for end-to-end tests: a private data directory, standard error
// captured to a file, and the process ended (by its id) when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

inline constexpr unsigned short kServicePort = 9770;

class ServiceProcess {
 public:
  struct Options {
    std::string state_dir;                   // STATE_DIRECTORY
    std::string binary;                      // defaults to the built service
    std::map<std::string, std::string> env;  // extra or replaced variables
    std::optional<std::string> path_prefix;  // put before PATH
  };

  explicit ServiceProcess(Options options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until the service answers on its port; false if it exited or the time ran out.
  bool WaitListening(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end; its exit status, or nullopt on time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything written to standard error so far.
  std::string Stderr() const;
  // Polls standard error until it contains `text`.
  bool WaitStderr(const std::string& text, std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  // The access key the service uses (the key file's content).
  std::string Key() const;

 private:
  Options options_;
  std::string stderr_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Copies the service binary into `dir` (so that tests can place programs beside it) and returns
// the copy's path.
std::string CopyServiceBinary(const std::string& dir);

}  // namespace testing_support
