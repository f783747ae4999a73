// Error kinds of the logger unit.
#pragma once

#include "errors/error.hpp"

namespace logger {

// Failing to open or write the log file.
using WriteError = errors::Kind<struct WriteErrorTag>;

}  // namespace logger
