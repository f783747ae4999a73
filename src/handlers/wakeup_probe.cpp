#include "handlers/wakeup_probe.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace handlers {

boost::asio::awaitable<bool> ProbeWakeup(event::Bus& bus, WakeupSettings settings) {
  bus.Publish(event::Event{.Type = "wakeup"});
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int check = 0; check < settings.checks; ++check) {
    timer.expires_after(settings.interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Any "awake" from any connection counts, also one sent shortly before the probe began.
    if (std::chrono::system_clock::now() - bus.LastAwake() < settings.fresh) co_return true;
  }
  co_return false;
}

}  // namespace handlers
