// What every profile run works with: the executor its tasks run on, the event bus, the reserved
// adapters, the registry, the keep-alive time, the clock and the durations. `main` makes one;
// tests make their own with short durations and a clock they control.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "event/bus.hpp"
#include "profile/ping.hpp"
#include "profile/registry.hpp"
#include "utils/taps.hpp"

namespace profile {

using Clock = std::chrono::system_clock;

struct Durations {
  // A run started with a time-out is killed when not connected this long after its start.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(60);
  // A run that ended sooner than `short_run` after its start is reported "disconnected" only
  // `short_run_report` after its start, so the UI sees "connecting" for a moment at least.
  std::chrono::milliseconds short_run = std::chrono::seconds(3);
  std::chrono::milliseconds short_run_report = std::chrono::seconds(5);
  // At most one "auth_error" per record in this window.
  std::chrono::milliseconds auth_error_window = std::chrono::seconds(10);
  // Wait returns this long after the clean-up signalled it.
  std::chrono::milliseconds wait_settle = std::chrono::milliseconds(50);
  // The keep-alive watchdog: how often it looks, and how old Ping may grow.
  std::chrono::milliseconds watchdog_period = std::chrono::seconds(120);
  std::chrono::milliseconds ping_max_age = std::chrono::seconds(60);
};

struct Module {
  Module(boost::asio::any_io_executor executor, event::Bus& bus, utils::LockedInterfaces& taps,
         Durations durations = {});

  boost::asio::any_io_executor executor;
  event::Bus& bus;
  utils::LockedInterfaces& taps;
  Durations durations;
  // The wall clock; runs measure their age and stamp their times with it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // The directory the OpenVPN program is looked for below (the service's own directory).
  std::function<std::string()> root_dir;
  Registry Profiles;
  Ping ping;
};

// The keep-alive watchdog: every `watchdog_period`, starting at once, stops every registered
// profile when `ping` is older than `ping_max_age`. Runs on the module's executor for its life.
void StartWatchdog(Module& module);

}  // namespace profile
