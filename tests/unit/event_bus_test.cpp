/*
 * Tests event serialization and the Bus and Listener pair. Publish stamps a fresh 32-hex-digit id
 * on each event and hands the same shared record to every listener registered at that moment; no
 * history is kept. Listen registers a listener once, and Close is final and drops its queue.
 * Receive is an awaitable that yields the next event, or null once closed. The later tests publish
 * from other threads, or race Receive against another awaitable with operator||, to show that a
 * receive that loses the race leaves its event queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "event/bus.hpp"
#include "event/event.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

// A payload whose fields change after publishing, as a live record's do.
class Counter final : public event::Payload {
 public:
  boost::json::value ToJson() const override {
    // count is read when the JSON is built, and "a<b" checks that '<' is escaped.
    return boost::json::object{{"count", count.load()}, {"note", "a<b"}};
  }
  std::atomic<int> count{0};
};

class JsonPayload final : public event::Payload {
 public:
  explicit JsonPayload(boost::json::value value) : value_(std::move(value)) {}
  boost::json::value ToJson() const override { return value_; }

 private:
  boost::json::value value_;
};

// Runs the coroutine on `ioc` until it finishes; the test fails if it takes more than 10 s.
template <class Make>
void runBounded(asio::io_context& ioc, Make make) {
  bool done = false;
  // The handler rethrows, so an exception escaping the coroutine propagates out of run_for into
  // the test instead of being lost.
  asio::co_spawn(ioc, make(), [&](std::exception_ptr error) {
    done = true;
    if (error) std::rethrow_exception(error);
  });
  // run_for returns once all work on the loop is done, or after 10 s; done stays false only if the
  // coroutine never finished.
  ioc.run_for(10s);
  ASSERT_TRUE(done) << "coroutine did not finish";
}

bool isIdentifier(const std::string& id) {
  // Ids are exactly 32 lowercase hexadecimal digits.
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(EventJson, KeysInOrderDataNullWithoutPayload) {
  struct Case {
    event::Event event;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"0123", "connected", nullptr}, R"({"id":"0123","type":"connected","data":null})"},
      {{"x", "output",
        std::make_shared<JsonPayload>(boost::json::object{{"id", "p&1"}, {"output", "a<b>"}})},
       R"({"id":"x","type":"output","data":{"id":"p\u00261","output":"a\u003cb\u003e"}})"},
      {{"", "wakeup", nullptr}, R"({"id":"","type":"wakeup","data":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.Json(), c.expected);
    std::string appended = "prefix:";
    // AppendJson adds to what the string already holds instead of replacing it.
    c.event.AppendJson(appended);
    EXPECT_EQ(appended, "prefix:" + c.expected);
  }
}

TEST(EventJson, PayloadIsReadWhenWrittenNotWhenPublished) {
  event::Bus bus;
  auto counter = std::make_shared<Counter>();
  const event::EventPtr published = bus.Publish({"", "update", counter});
  // Changing the payload after Publish still shows up, because Json reads the payload when it
  // writes.
  counter->count = 7;
  EXPECT_EQ(published->Json(), R"({"id":")" + published->Id +
                                   R"(","type":"update","data":{"count":7,"note":"a\u003cb"}})");
}

TEST(Bus, PublishReplacesTheIdAndKeepsNothingWithoutListeners) {
  event::Bus bus;
  // The id given to Publish is overwritten with a generated one on each call.
  const event::EventPtr first = bus.Publish({"set-by-publisher", "connected", nullptr});
  const event::EventPtr second = bus.Publish({"set-by-publisher", "connected", nullptr});
  EXPECT_TRUE(isIdentifier(first->Id)) << first->Id;
  EXPECT_TRUE(isIdentifier(second->Id)) << second->Id;
  EXPECT_NE(first->Id, second->Id);
  // Nobody else holds the records: nothing was stored for later listeners.
  EXPECT_EQ(first.use_count(), 1);

  event::Listener late(bus);
  late.Listen();
  EXPECT_EQ(late.TryReceive(), nullptr);
}

TEST(Bus, EachListenerGetsTheSameRecordOnceInOrder) {
  event::Bus bus;
  event::Listener a(bus);
  event::Listener b(bus);
  a.Listen();
  // A second Listen on a registered listener adds no entry; the count stays 2.
  a.Listen();  // registering again changes nothing
  b.Listen();
  EXPECT_EQ(bus.ListenerCount(), 2u);

  const event::EventPtr update = bus.Publish({"", "update", std::make_shared<Counter>()});
  const event::EventPtr connected = bus.Publish({"", "connected", nullptr});
  a.Listen();
  EXPECT_EQ(bus.ListenerCount(), 2u);
  for (event::Listener* listener : {&a, &b}) {
    EXPECT_EQ(listener->Pending(), 2u);
    // Pointer equality: each listener receives the very object Publish returned, not a copy.
    EXPECT_EQ(listener->TryReceive(), update);  // the very record, same Id
    EXPECT_EQ(listener->TryReceive(), connected);
    EXPECT_EQ(listener->TryReceive(), nullptr);
  }
}

TEST(Bus, OnlyEventsPublishedWhileRegisteredArrive) {
  event::Bus bus;
  event::Listener listener(bus);
  bus.Publish({"", "before", nullptr});
  listener.Listen();
  const auto during = bus.Publish({"", "during", nullptr});
  listener.Close();
  bus.Publish({"", "after", nullptr});
  // After Close, Listen does nothing: the following publish reaches no one and the count is 0.
  listener.Listen();  // closed is final
  bus.Publish({"", "after", nullptr});
  EXPECT_EQ(bus.ListenerCount(), 0u);
  EXPECT_EQ(listener.TryReceive(), nullptr);  // "during" was dropped by Close
  // Only the test's pointer is left, so Close dropped the queued "during" record.
  EXPECT_EQ(during.use_count(), 1);
}

TEST(Bus, CloseReleasesEveryPendingDelivery) {
  event::Bus bus;
  std::vector<std::weak_ptr<const event::Event>> delivered;
  {
    event::Listener listener(bus);
    listener.Listen();
    // Each returned pointer dies at the end of its statement, so only the listener's queue keeps
    // these records alive until Close.
    for (int i = 0; i < 100; ++i) delivered.push_back(bus.Publish({"", "output", nullptr}));
    EXPECT_EQ(listener.Pending(), 100u);
    EXPECT_FALSE(delivered.front().expired());
    listener.Close();
    EXPECT_TRUE(listener.Closed());
    EXPECT_EQ(listener.Pending(), 0u);
    listener.Close();  // a second close is harmless
  }
  for (const auto& weak : delivered) EXPECT_TRUE(weak.expired());
  EXPECT_EQ(bus.ListenerCount(), 0u);

  // A listener that is destroyed without Close unregisters too.
  { event::Listener(bus).Listen(); }
  EXPECT_EQ(bus.ListenerCount(), 0u);
}

TEST(Bus, LastAwakeStartsAtTheGivenTime) {
  // A fixed time point makes the equality exact.
  const auto start = std::chrono::system_clock::time_point(123456s);
  event::Bus bus(start);
  EXPECT_EQ(bus.LastAwake(), start);
  bus.SetLastAwake(start + 5s);
  EXPECT_EQ(bus.LastAwake(), start + 5s);
}

TEST(Listener, ReceiveWaitsForPublishesFromAnotherThreadAndEndsOnClose) {
  event::Bus bus;
  event::Listener listener(bus);
  listener.Listen();
  asio::io_context ioc;
  constexpr int kCount = 200;
  std::vector<std::string> published;
  std::vector<std::string> received;
  std::thread publisher;
  // The publisher starts inside the coroutine, so Receive must suspend on an empty queue and be
  // resumed by publishes from the other thread.
  runBounded(ioc, [&]() -> asio::awaitable<void> {
    publisher = std::thread([&] {
      for (int i = 0; i < kCount; ++i) {
        published.push_back(bus.Publish({"", "output", nullptr})->Id);
        // Sleeping every 16 publishes makes the receiver regularly find the queue empty and wait.
        if (i % 16 == 0) std::this_thread::sleep_for(1ms);
      }
    });
    while (received.size() < kCount) received.push_back((co_await listener.Receive())->Id);
    listener.Close();
    // Once closed, Receive completes at once with null instead of waiting.
    EXPECT_EQ(co_await listener.Receive(), nullptr);
  });
  publisher.join();
  // published is written only by the publisher thread and read here after join; equality means
  // every id arrived once, in publish order.
  EXPECT_EQ(received, published);
}

TEST(Listener, CloseWakesAWaitingReceiver) {
  event::Bus bus;
  event::Listener listener(bus);
  listener.Listen();
  asio::io_context ioc;
  asio::steady_timer timer(ioc, 20ms);
  // The timer handler closes the listener on the same loop while Receive is suspended; the
  // suspended receive must wake with null.
  timer.async_wait([&](auto) { listener.Close(); });
  runBounded(ioc,
             [&]() -> asio::awaitable<void> { EXPECT_EQ(co_await listener.Receive(), nullptr); });
}

// Both receives are woken in the same turn of the event loop; the one that loses the race has
// its event delivered already but must leave it queued.
TEST(Listener, AReceiveThatLosesARaceTakesNothing) {
  event::Bus busA;
  event::Bus busB;
  event::Listener a(busA);
  event::Listener b(busB);
  a.Listen();
  b.Listen();
  asio::io_context ioc;
  // Both alternatives are EventPtr, so only the variant index tells which receive won.
  std::optional<std::variant<event::EventPtr, event::EventPtr>> result;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { result = co_await (a.Receive() || b.Receive()); },
      asio::detached);
  // poll runs only the ready handlers and returns without blocking, leaving both receives
  // suspended.
  ioc.poll();  // both receives are waiting now
  ASSERT_FALSE(result.has_value());
  // b's wake-up is queued before a's, so b wins and the variant index is 1.
  const auto x = busB.Publish({"", "for-b", nullptr});  // b's wake-up is queued first
  const auto y = busA.Publish({"", "for-a", nullptr});
  ioc.run_for(10s);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->index(), 1u);
  EXPECT_EQ(std::get<1>(*result), x);
  // a's event was delivered to its queue even though its receive lost, so TryReceive still finds
  // it.
  EXPECT_EQ(a.TryReceive(), y);
}

// A receive that loses a race against a timer must leave its event queued; publishes from another
// thread keep arriving while timers expire.
TEST(Listener, ReceiveRacedAgainstATimerLosesNoEvent) {
  event::Bus bus;
  event::Listener listener(bus);
  listener.Listen();
  asio::io_context ioc;
  constexpr int kCount = 3000;
  std::vector<std::string> published;
  std::vector<std::string> received;
  int timerWins = 0;
  std::thread publisher;
  runBounded(ioc, [&]() -> asio::awaitable<void> {
    publisher = std::thread([&] {
      for (int i = 0; i < kCount; ++i) {
        published.push_back(bus.Publish({"", "output", nullptr})->Id);
        if (i % 8 == 0) std::this_thread::sleep_for(50us);
      }
    });
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (received.size() < kCount) {
      // A 20 µs timer loses and wins against Receive often, exercising both outcomes.
      timer.expires_after(20us);
      auto result = co_await (listener.Receive() || timer.async_wait(asio::use_awaitable));
      if (result.index() == 0) {
        received.push_back(std::get<0>(result)->Id);
      } else {
        ++timerWins;
      }
    }
  });
  publisher.join();
  EXPECT_EQ(received, published);
  EXPECT_EQ(listener.Pending(), 0u);
  // The timer's win count is recorded as a test property, not asserted, because it depends on
  // timing.
  RecordProperty("timer_wins", timerWins);
}

// Publishers on several threads, listeners coming and going on another: every listener that
// stays registered gets every event exactly once.
TEST(Bus, ConcurrentPublishersListenersAndCloses) {
  event::Bus bus;
  event::Listener a(bus);
  event::Listener b(bus);
  a.Listen();
  b.Listen();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<bool> stop{false};
  // Throughout the publishing, other listeners keep registering, draining and closing, changing
  // the bus's listener set.
  std::thread churn([&] {
    while (!stop) {
      event::Listener passing(bus);
      passing.Listen();
      while (passing.TryReceive()) {
      }
      passing.Close();
    }
  });
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) bus.Publish({"", "output", nullptr});
    });
  }
  for (auto& thread : publishers) thread.join();
  stop = true;
  churn.join();
  for (event::Listener* listener : {&a, &b}) {
    std::set<std::string> ids;
    while (auto event = listener->TryReceive()) ids.insert(event->Id);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
  }
  // Every churning listener has unregistered, leaving only a and b.
  EXPECT_EQ(bus.ListenerCount(), 2u);
}

}  // namespace
