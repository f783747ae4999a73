// Error kinds of the profile unit.
#pragma once

#include "errors/error.hpp"

namespace profile {

// Failing to write a profile's files.
using WriteError = errors::Kind<struct WriteErrorTag>;
// Failing to control the OpenVPN process or to read its output.
using ExecError = errors::Kind<struct ExecErrorTag>;

}  // namespace profile
