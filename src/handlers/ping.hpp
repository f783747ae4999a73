// GET /ping: tells a caller that the service runs and accepts its key.
#pragma once

#include "handlers/pipeline.hpp"

namespace handlers {

Handler PingGet();

}  // namespace handlers
