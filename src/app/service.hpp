// The whole service wired together: module state in dependency order, the access key, the
// routes, the sleep/wake detector and the HTTP server. `main` runs it with the fixed values;
// tests run it in-process with short durations, a clock of their own and a free port.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "errors/error.hpp"
#include "event/bus.hpp"
#include "handlers/events_stream.hpp"
#include "handlers/wakeup_probe.hpp"
#include "profile/module.hpp"
#include "watch/detector.hpp"

namespace app {

struct Settings {
  std::string address = "127.0.0.1";
  unsigned short port = 9770;
  profile::Durations profile{};
  handlers::EventsSettings events{};
  handlers::WakeupSettings wakeup{};
  watch::Settings watch{};
  // The wall clock of the sleep/wake detector and of profile runs.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Where OpenVPN is looked for below; empty: the directory of the running program.
  std::string root_dir;
};

class Service {
 public:
  // Creates the module state and starts the keep-alive watchdog (it runs once `io` runs).
  Service(boost::asio::io_context& io, Settings settings = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the access key. Failure: "auth: Failed to auth key".
  errors::Error InitAuth();
  // Registers the routes, starts the detectors and listens; removes files a dead process left.
  errors::Error Listen();
  unsigned short port() const;
  // Serves until accepting fails for good; returns that failure.
  boost::asio::awaitable<errors::Error> Serve();

  const std::string& key() const;
  event::Bus& bus();
  profile::Module& profiles();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace app
