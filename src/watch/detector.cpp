/*
 * Runs two looping timers that compare how much wall-clock time each sleep took with how long was
 * asked. A shared `wake` time under a lock lets only the first task that sees a jump call the
 * reset.
 */
#include "watch/detector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace watch {

namespace asio = boost::asio;

Detector::Detector(asio::any_io_executor executor, std::function<void()> reset_profiles,
                   std::function<Clock::time_point()> now, Settings settings)
    : executor_(std::move(executor)),
      reset_profiles_(std::move(reset_profiles)),
      now_(std::move(now)),
      settings_(settings),
      wake(now_()) {}

void Detector::StartWatch() {
  for (const auto delay : {settings_.first_delay, settings_.second_delay}) {
    // A failure in a watcher is rethrown out of the executor's run.
    asio::co_spawn(executor_, wakeWatch(delay), [](std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
    });
  }
}

asio::awaitable<void> Detector::wakeWatch(std::chrono::milliseconds delay) {
  const auto period = delay + settings_.base_period;
  asio::steady_timer timer(executor_);
  for (;;) {
    const Clock::time_point t0 = now_();
    timer.expires_after(period);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // With defaults the first task asks for 1010 ms; after an hour asleep the wall clock shows
    // 3600 s, which is past `jump`.
    if (now_() - t0 <= settings_.jump) continue;
    bool due = false;
    {
      std::lock_guard lock(wakeLock);
      const auto current = now_();
      // The second task sees the same jump less than five seconds after `wake` was set, so it
      // skips the reset.
      if (current - wake > settings_.spacing) {
        wake = current;
        due = true;
      }
    }
    if (due) reset_profiles_();
  }
}

}  // namespace watch
