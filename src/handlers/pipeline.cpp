/*
 * Keeps a route table keyed by exact (method, path) and an ordered list of stages. Find resolves a
 * request to a handler or a trailing-slash redirect, and Run drives the stages as a chain that
 * ends in that handler.
 */
#include "handlers/pipeline.hpp"

#include <memory>

namespace handlers {

// A second route for the same method and path replaces the first.
void Pipeline::Route(std::string method, std::string path, Handler handler) {
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

Pipeline::Match Pipeline::Find(const std::string& method, const std::string& path) const {
  Match match;
  if (auto it = routes_.find({method, path}); it != routes_.end()) {
    match.handler = &it->second;
    return match;
  }
  // Only one slash is dropped: "/ping/" redirects to "/ping", but "/ping//" finds nothing.
  if (path.size() > 1 && path.back() == '/') {
    std::string trimmed = path.substr(0, path.size() - 1);
    if (routes_.contains({method, trimmed})) {
      match.redirect = std::move(trimmed);
      match.redirect_status = method == "GET" ? 301 : 307;
    }
  }
  return match;
}

boost::asio::awaitable<void> Pipeline::Run(Context& context, const Handler* handler) const {
  // Each step calls the one after it, so a stage can act both before and after the rest.
  struct Chain {
    const std::vector<Stage>& stages;
    const Handler* handler;
    Context& context;

    boost::asio::awaitable<void> step(std::size_t index) const {
      if (index == stages.size()) {
        if (handler != nullptr) {
          co_await (*handler)(context);
        } else {
          context.NoRoute();
        }
        co_return;
      }
      // A stage that never awaits next skips all later stages and the handler.
      const Next next = [this, index]() { return step(index + 1); };
      co_await stages[index](context, next);
    }
  };
  const Chain chain{stages_, handler, context};
  co_await chain.step(0);
}

}  // namespace handlers
