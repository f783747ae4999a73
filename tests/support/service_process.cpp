/*
 * Starts the built service binary as a child with posix_spawn. The child gets a copy of this
 * process's environment, with STATE_DIRECTORY, then the PATH prefix, then the test's own variables
 * applied in that order. Standard input and output go to /dev/null, and standard error is
 * truncated into "<state_dir>.stderr". The Wait methods poll every 10 ms with a non-blocking
 * waitpid. Whichever one collects the exit sets reaped_, so the destructor kills and reaps only a
 * child that nobody has waited for.
 */
#include "support/service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace testing_support {

namespace {
std::string serviceBinary() {
  return SERVICE_BINARY;
}
}  // namespace

ServiceProcess::ServiceProcess(Options options) : options_(std::move(options)) {
  if (options_.binary.empty()) options_.binary = serviceBinary();
  stderr_path_ = options_.state_dir + ".stderr";

  // A map keyed by name means each later assignment replaces an earlier one, and the child gets
  // one entry per name, sorted by name.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["STATE_DIRECTORY"] = options_.state_dir;
  // With PATH unset, env["PATH"] is empty and the result is just "prefix:".
  if (options_.path_prefix) env["PATH"] = *options_.path_prefix + ":" + env["PATH"];
  for (const auto& [k, v] : options_.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers point into env_strings and program, which stay alive until posix_spawn has
  // returned.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The capture file is created with owner-only read and write permission.
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::string program = options_.binary;
  std::vector<char*> argv{program.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the service");
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool ServiceProcess::WaitListening(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!reaped_) {
      int status = 0;
      // A child that exits before it listens counts as failure; reaping it here also keeps the
      // destructor from killing a pid that is already gone.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
      }
    }
    if (PortOpen(kServicePort)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // A death by signal is reported the way a shell does, as 128 plus the signal: SIGKILL (9)
      // gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string ServiceProcess::Stderr() const {
  return ReadAll(stderr_path_);
}

bool ServiceProcess::WaitStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string ServiceProcess::Key() const {
  // The key is whatever the service wrote to "<state_dir>/auth", read byte for byte.
  return ReadAll(options_.state_dir + "/auth");
}

std::string CopyServiceBinary(const std::string& dir) {
  const std::string target = dir + "/skerrivane-service";
  std::filesystem::copy_file(serviceBinary(), target,
                             std::filesystem::copy_options::overwrite_existing);
  // The permissions are replaced, not added to: the copy is readable, writable and executable by
  // its owner only.
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  return target;
}

}  // namespace testing_support
