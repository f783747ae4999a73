#include "utils/network_reset.hpp"

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace utils {
namespace {

struct ResetStep {
  const char* program;
  std::vector<std::string> args;
};

// Each argument reaches the program as is: no shell, so "*" is not expanded.
const std::vector<ResetStep>& resetSteps() {
  static const std::vector<ResetStep> steps{
      {"netsh", {"interface", "ip", "delete", "destinationcache"}},
      {"ipconfig", {"/release"}},
      {"ipconfig", {"/renew"}},
      {"arp", {"-d", "*"}},
      {"nbtstat", {"-R"}},
      {"nbtstat", {"-RR"}},
      {"ipconfig", {"/flushdns"}},
      {"ipconfig", {"/registerdns"}},
  };
  return steps;
}

}  // namespace

boost::asio::awaitable<void> ResetNetworking() {
  for (const ResetStep& step : resetSteps()) {
    // Without administrative rights several steps fail; each failure only ends its own step.
    (void)co_await platform::RunCommandDiscardOutput(step.program, step.args);
  }
}

}  // namespace utils
