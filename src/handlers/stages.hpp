// The three stages every request passes, in this order: Auth, Recovery, Errors.
#pragma once

#include <string>

#include "handlers/pipeline.hpp"

namespace handlers {

// Refuses with 401 (status only, nothing logged) a request with a non-empty Origin or Referer
// header, or whose Auth-Key header does not equal `key`.
Stage Auth(std::string key);

// Contains a failure raised by a later stage or the handler: logs "handlers: Handler panic" and
// answers 500 unless an answer was already set.
Stage Recovery();

// After the handler returns, logs each attached error as "handlers: Handler error", in order.
Stage Errors();

}  // namespace handlers
