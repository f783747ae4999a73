/*
 * Builds the handlers for the events stream and the wake-up probe, each capturing the shared
 * services by reference.
 */
#include "handlers/events_endpoints.hpp"

#include "handlers/native.hpp"
#include "handlers/routes.hpp"

namespace handlers {

Handler EventsGet(Services& services) {
  return [&services](Context& context) -> boost::asio::awaitable<void> {
    NativeExchange* native = context.native();
    if (native == nullptr) {
      context.AbortWithError(500, errors::FromText("events: no connection to upgrade"));
      co_return;
    }
    // From here on the stream answers for itself, also when it refuses the handshake.
    context.MarkHijacked();
    // The stream and the request are moved out of the native exchange, which must not be used
    // again.
    auto fault = co_await ServeEvents(std::move(native->stream), std::move(native->request),
                                      services.bus, services.profiles.ping, services.events);
    // A handshake fault becomes a 400 error for the errors stage. The server writes nothing, since
    // the exchange is hijacked.
    if (fault) context.AbortWithError(400, fault);
  };
}

Handler WakeupPost(Services& services) {
  return [&services](Context& context) -> boost::asio::awaitable<void> {
    const bool answered = co_await ProbeWakeup(services.bus, services.wakeup);
    context.EmptyText(answered ? 200 : 404);
  };
}

}  // namespace handlers
