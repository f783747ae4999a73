/*
 * Runs the Python websocket client script as a child process and reads its output file to learn
 * what it received. The constructor spawns the child with the port, key, output file and run
 * length. WaitOpen expects the first line of the file to read "open". Messages rereads the whole
 * file on each call, and WaitFor polls Messages. The destructor kills and reaps the child unless
 * WaitOpen already saw it end.
 */
#include "support/python_listener.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

PythonListener::PythonListener(unsigned short port, const std::string& key,
                               const std::string& out_file, bool answer_wakeups, int seconds)
    : out_file_(out_file) {
  // The interpreter path is absolute, because posix_spawn does not search PATH.
  std::vector<std::string> args{"/usr/bin/python3",
                                std::string(FIXTURES_DIR) + "/ws_listen.py",
                                std::to_string(port),
                                key,
                                out_file,
                                "--seconds",
                                std::to_string(seconds)};
  if (answer_wakeups) args.push_back("--awake");
  std::vector<char*> argv;
  // posix_spawn needs non-const char pointers; `args` outlives the call, so they stay valid.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The test's own environment is passed on. On failure the constructor throws, so no destructor
  // runs for this object.
  if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start the Python listener");
  }
}

// pid_ is -1 when WaitOpen already reaped the child, which keeps waitpid from being called twice.
// SIGKILL followed by waitpid leaves no zombie behind.
PythonListener::~PythonListener() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Each 10 ms round reopens the file, since the child writes it from outside.
bool PythonListener::WaitOpen(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(out_file_);
    std::string first;
    if (std::getline(in, first) && first == "open") return true;
    int status = 0;
    // A child that ended early is reaped here and marked, so the wait gives up at once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> PythonListener::Messages() const {
  std::vector<std::string> lines;
  std::ifstream in(out_file_);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // "open" is dropped only as the first line; later lines equal to it are kept.
    if (first && line == "open") {
      first = false;
      continue;
    }
    first = false;
    lines.push_back(line);
  }
  return lines;
}

std::string PythonListener::WaitFor(const std::vector<std::string>& parts,
                                    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& message : Messages()) {
      bool all = true;
      // With an empty `parts`, the first message of any kind matches.
      for (const auto& part : parts) all = all && message.find(part) != std::string::npos;
      if (all) return message;
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_support
