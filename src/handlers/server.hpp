// The HTTP/1.1 server: accepts connections and serves each in a task of its own, running every
// request through the pipeline. Keep-alive; no read or write time-outs, but no client can hold up
// another, since every connection is served asynchronously.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "errors/error.hpp"
#include "handlers/pipeline.hpp"

namespace handlers {

struct ServerLimits {
  std::size_t header_limit = 8 * 1024;        // larger headers: 431
  std::size_t body_limit = 16 * 1024 * 1024;  // larger bodies: 413
};

class Server {
 public:
  Server(boost::asio::any_io_executor executor, const Pipeline& pipeline, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket; port 0 picks a free one (see port()).
  errors::Error Listen(const std::string& address, unsigned short port);
  unsigned short port() const;

  // Accepts and serves until accepting fails for good; returns that failure.
  boost::asio::awaitable<errors::Error> Serve();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace handlers
