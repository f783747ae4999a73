/*
 * Builds the three stages that wrap every route. Auth refuses a request before the rest of the
 * pipeline runs, Recovery turns a failure raised further down into a logged 500, and Errors logs
 * the errors handlers attached to the context once they return.
 */
#include "handlers/stages.hpp"

#include <exception>

#include "auth/key.hpp"
#include "logger/log.hpp"

namespace handlers {
namespace {

// An empty header counts as absent, so an Origin header with no value does not cause a refusal.
bool presentNonEmpty(const Request& request, std::string_view name) {
  const auto value = request.Header(name);
  return value && !value->empty();
}

// The text of a caught value: an error's text, an exception's message.
std::string caughtText(const std::exception_ptr& caught) {
  // Rethrowing is the only way to see what an exception_ptr holds; a Failure carrying a null Error
  // gives empty text.
  try {
    std::rethrow_exception(caught);
  } catch (const errors::Failure& failure) {
    return failure.error() ? failure.error()->Error() : std::string();
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

Stage Auth(std::string key) {
  return
      [key = std::move(key)](Context& context, const Next& next) -> boost::asio::awaitable<void> {
        const Request& request = context.request();
        if (presentNonEmpty(request, "Origin") || presentNonEmpty(request, "Referer") ||
            !auth::Matches(key, request.Header("Auth-Key").value_or(std::string_view()))) {
          context.StatusOnly(401);
          co_return;
        }
        co_await next();
      };
}

Stage Recovery() {
  return [](Context& context, const Next& next) -> boost::asio::awaitable<void> {
    std::exception_ptr caught;
    try {
      co_await next();
    } catch (...) {
      caught = std::current_exception();
    }
    if (!caught) co_return;
    logger::LogError("handlers: Handler panic", errors::New(caughtText(caught)));
    // A handler that already wrote its response keeps it; only an unanswered request becomes 500.
    if (!context.response().written) context.StatusOnly(500);
  };
}

Stage Errors() {
  return [](Context& context, const Next& next) -> boost::asio::awaitable<void> {
    co_await next();
    for (const auto& error : context.errors()) logger::LogError("handlers: Handler error", error);
  };
}

}  // namespace handlers
