/*
 * Builds the GET /ping handler, which answers 200 with empty text.
 */
#include "handlers/ping.hpp"

namespace handlers {

Handler PingGet() {
  return [](Context& context) -> boost::asio::awaitable<void> {
    context.EmptyText(200);
    co_return;
  };
}

}  // namespace handlers
