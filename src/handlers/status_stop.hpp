// GET /status and POST /stop: the connected state of the service, and stopping everything.
#pragma once

#include "handlers/pipeline.hpp"
#include "profile/module.hpp"

namespace handlers {

// 200 JSON {"status":true} when at least one registered profile is connected, else false.
Handler StatusGet(profile::Module& profiles);
// Stops every registered profile, one after the other, ignoring failures; 200 JSON null.
Handler StopPost(profile::Module& profiles);

}  // namespace handlers
