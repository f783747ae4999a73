// Error kinds of the utils unit.
#pragma once

#include "errors/error.hpp"

namespace utils {

// Failing to use a local resource: the random source, the data directory.
using IoError = errors::Kind<struct IoErrorTag>;
// Failing to run a system command.
using CommandError = errors::Kind<struct CommandErrorTag>;

}  // namespace utils
