// Error kinds of the auth unit.
#pragma once

#include "errors/error.hpp"

namespace auth {

// Failing to read or write the access key file.
using WriteError = errors::Kind<struct WriteErrorTag>;

}  // namespace auth
