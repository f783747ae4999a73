// The request pipeline: stages that run in order around every request's handler (also for
// requests without a route), and the route table of exact method and path.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "handlers/context.hpp"

namespace handlers {

using Handler = std::function<boost::asio::awaitable<void>(Context&)>;
// Runs the rest of the pipeline (later stages, then the handler).
using Next = std::function<boost::asio::awaitable<void>()>;
using Stage = std::function<boost::asio::awaitable<void>(Context&, const Next&)>;

class Pipeline {
 public:
  void Use(Stage stage) { stages_.push_back(std::move(stage)); }
  void Route(std::string method, std::string path, Handler handler);

  // What a request for (method, path) leads to before any stage runs.
  struct Match {
    const Handler* handler = nullptr;  // null: no route
    std::string redirect;              // non-empty: redirect there (trailing slash removed)
    unsigned redirect_status = 0;      // 301 for GET, 307 otherwise
  };
  Match Find(const std::string& method, const std::string& path) const;

  // Runs every stage, then `handler` (or the no-route answer when it is null).
  boost::asio::awaitable<void> Run(Context& context, const Handler* handler) const;

 private:
  std::vector<Stage> stages_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
};

}  // namespace handlers
