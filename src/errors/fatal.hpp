// Ending the process after a failure that nothing handles (a raised failure outside a request).
#pragma once

#include <exception>
#include <string_view>

namespace errors {

// Writes the failure text, a newline and a trace of the calling thread to standard error,
// then ends the process at once with status 2 (no destructors, no flushing of queued log entries).
[[noreturn]] void EndProcess(std::string_view failure_text);

// The same for whatever `error` holds: an errors::Failure gives its error's text, another
// std::exception its what(), anything else a fixed text.
[[noreturn]] void EndProcess(std::exception_ptr error);

}  // namespace errors
