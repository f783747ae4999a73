// The wake-up probe: asks every connected UI whether it is awake and waits briefly for an answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "event/bus.hpp"

namespace handlers {

struct WakeupSettings {
  int checks = 50;
  std::chrono::steady_clock::duration interval = std::chrono::milliseconds(5);
  // An "awake" counts when it is younger than this at the moment of a check.
  std::chrono::system_clock::duration fresh = std::chrono::milliseconds(200);
};

// Publishes "wakeup" (no data), then checks up to `checks` times, `interval` apart (waiting
// first), whether bus.LastAwake() is younger than `fresh`; a LastAwake later than now (the wall
// clock was set back) counts as fresh. True at the first fresh check, false after the last one:
// the caller answers 200 or 404 with empty text. Raises what publishing raises.
boost::asio::awaitable<bool> ProbeWakeup(event::Bus& bus, WakeupSettings settings = {});

}  // namespace handlers
