// An independent events client for tests: runs tests/fixtures/ws_listen.py (Python's websockets)
// against a port and collects the messages it receives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

class PythonListener {
 public:
  PythonListener(unsigned short port, const std::string& key, const std::string& out_file,
                 bool answer_wakeups = false, int seconds = 60);
  ~PythonListener();
  PythonListener(const PythonListener&) = delete;
  PythonListener& operator=(const PythonListener&) = delete;

  // Waits until the connection is open; false on time-out or when the client ended.
  bool WaitOpen(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The messages received so far (without "open"), one per entry.
  std::vector<std::string> Messages() const;
  // Waits until some message contains every one of `parts`; returns it, or "" on time-out.
  std::string WaitFor(const std::vector<std::string>& parts,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string out_file_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
