/*
 * Writes a last report to standard error and ends the process at once. The exception_ptr overload
 * rethrows to pick the text, then forwards to the text overload.
 */
#include "errors/fatal.hpp"

#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <sstream>
#include <string>

#include "errors/error.hpp"

namespace errors {
namespace {

void writeAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // Stops on an error or a zero-byte write, with nothing left to report to; partial writes
    // continue with the rest.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void EndProcess(std::string_view failure_text) {
  std::ostringstream out;
  out << failure_text;
  if (failure_text.empty() || failure_text.back() != '\n') out << '\n';
  out << "\ntrace:\n" << boost::stacktrace::stacktrace();
  writeAll(out.str());
  // _Exit skips atexit handlers and static destructors, so nothing else runs after the report.
  std::_Exit(2);
}

void EndProcess(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    EndProcess(failure.error() ? failure.error()->Error() : std::string(failure.what()));
  } catch (const std::exception& other) {
    EndProcess(other.what());
  } catch (...) {
    EndProcess("unknown failure");
  }
}

}  // namespace errors
