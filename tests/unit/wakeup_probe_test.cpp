/*
 * Tests handlers::ProbeWakeup, which publishes a "wakeup" event with null data on an event::Bus
 * and returns true only if the bus's last-awake time is fresh, in the future, or is refreshed
 * during its checks. Each Bus is constructed with its initial last-awake time, so each test sets
 * that time relative to now. A coroutine that answers the event by calling SetLastAwake stands for
 * a client that replies.
 */
#include "handlers/wakeup_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "event/bus.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

// Runs the probe on its own io_context for at most 10 seconds and expects the future to be ready
// by then before reading the result.
bool probe(event::Bus& bus, handlers::WakeupSettings settings = {}) {
  asio::io_context ioc;
  auto result = asio::co_spawn(ioc, handlers::ProbeWakeup(bus, settings), asio::use_future);
  ioc.run_for(10s);
  EXPECT_EQ(result.wait_for(0s), std::future_status::ready);
  return result.get();
}

TEST(ProbeWakeup, PublishesWakeupAndFailsAfterAllChecksWithoutAnswer) {
  // A last-awake time one hour old is stale, so only an answer could make the probe succeed, and
  // none comes here.
  event::Bus bus(SystemClock::now() - 1h);
  event::Listener listener(bus);
  listener.Listen();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe(bus));
  // 50 waits of 5 ms each come before the answer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  auto event = listener.TryReceive();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->Type, "wakeup");
  EXPECT_EQ(event->Data, nullptr);
  EXPECT_EQ(listener.TryReceive(), nullptr);  // one event per probe
}

TEST(ProbeWakeup, FreshOrFutureLastAwakeCounts) {
  struct Case {
    const char* name;
    SystemClock::duration offset;  // LastAwake relative to now
    bool expected;
  };
  // With fresh at 200 ms: an offset of 0 is 0 ms old, so it is true; +1h lies in the future and
  // also counts; -300ms is older than 200 ms and the three 1 ms checks bring no answer, so it is
  // false.
  const Case cases[] = {
      {"just started", 0s, true},
      {"clock set back", 1h, true},
      {"stale", -300ms, false},
  };
  for (const auto& c : cases) {
    event::Bus bus(SystemClock::now() + c.offset);
    EXPECT_EQ(probe(bus, {.checks = 3, .interval = 1ms, .fresh = 200ms}), c.expected) << c.name;
  }
}

TEST(ProbeWakeup, AnAnswerDuringTheChecksCounts) {
  event::Bus bus(SystemClock::now() - 1h);
  event::Listener listener(bus);
  listener.Listen();
  asio::io_context ioc;
  // A UI stand-in that answers the wake-up event.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto event = co_await listener.Receive();
        // Setting last-awake to now in reply to the wakeup event is what makes a later check see a
        // fresh time.
        if (event && event->Type == "wakeup") bus.SetLastAwake(SystemClock::now());
      },
      asio::detached);
  auto result = asio::co_spawn(ioc, handlers::ProbeWakeup(bus), asio::use_future);
  ioc.run_for(10s);
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

}  // namespace
