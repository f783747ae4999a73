// GET /events (the WebSocket event stream) and POST /wakeup (is a UI listening?).
#pragma once

#include "handlers/pipeline.hpp"

namespace handlers {

struct Services;

// Takes the connection over and serves the event stream; a request that is not a valid handshake
// is refused by the stream itself and its fault logged through the errors stage.
Handler EventsGet(Services& services);
// 200 empty text when a connected UI answered "awake" in time, else 404 empty text.
Handler WakeupPost(Services& services);

}  // namespace handlers
