// The event bus: publishing events to every registered listener, and the time the UI last said
// it is awake.
//
// A listener is a first-in-first-out queue owned by one consumer (an events connection). A
// publish appends the shared event to the queue of every registered listener and wakes that
// listener's waiting consumer, if any; it never waits and starts no thread, so any thread may
// publish. Each registered listener gets each event once. The queues have no bound: a consumer
// that stops taking events keeps every event published since, until it closes its listener,
// which drops them all.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "event/event.hpp"

namespace event {

namespace detail {
struct Mailbox;
}

class Bus {
 public:
  using Clock = std::chrono::system_clock;

  // `lastAwake` is the start time of the service: a wake-up probe shortly after start counts as
  // answered.
  explicit Bus(Clock::time_point lastAwake = Clock::now());
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus();

  // Gives `event` a fresh Id from utils::Uuid (replacing any Id it had) and hands the one shared
  // record to every registered listener. Returns the published record; with no listener the
  // caller's copy is the only one left. Raises what Uuid raises, delivering nothing then.
  EventPtr Publish(Event event);

  // The last moment an events client said "awake". Read and written whole from any thread.
  Clock::time_point LastAwake() const { return lastAwake_.load(); }
  void SetLastAwake(Clock::time_point when) { lastAwake_.store(when); }

  // How many listeners are registered now.
  std::size_t ListenerCount() const;

 private:
  friend class Listener;
  void add(const std::shared_ptr<detail::Mailbox>& box);
  void remove(const detail::Mailbox* box);

  mutable std::shared_mutex mutex_;  // publishers share it; Listen and Close take it alone
  std::vector<std::shared_ptr<detail::Mailbox>> listeners_;  // no duplicates, no order
  std::atomic<Clock::time_point> lastAwake_;
};

// One consumer's subscription. Created unregistered; `Listen` registers it; `Close` (also run by
// the destructor) unregisters it and drops whatever is pending; closed is final. The consumer's
// operations (Listen, TryReceive, AsyncWait, Receive, Close) belong to one task at a time; only
// the bus's deliveries come from other threads. The Bus must outlive its listeners.
class Listener {
 public:
  explicit Listener(Bus& bus);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Registers with the bus unless registered or closed already; later calls cost nothing.
  void Listen();

  // Takes the oldest pending event; null when none is pending or the listener is closed.
  EventPtr TryReceive();

  // Completes with success once an event is pending or the listener is closed, and with
  // operation_aborted when cancelled through the handler's cancellation slot. It takes nothing,
  // so losing a race (e.g. against a timer) loses no event. Signature: void(error_code).
  template <typename CompletionToken>
  auto AsyncWait(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this](auto handler) {
          // Completions go through the handler's own executor, never inline, and count as work
          // on it while the wait is pending.
          boost::asio::any_io_executor work = boost::asio::prefer(
              boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
              boost::asio::execution::outstanding_work.tracked);
          initiateWait(WaitHandler(std::move(handler)), std::move(work));
        },
        token);
  }

  // Waits for the next event and takes it; null once the listener is closed. A receive that is
  // cancelled (a race against a timer, `||` of awaitable operators) throws operation_aborted and
  // takes nothing, even when the event arrived just before the cancellation.
  boost::asio::awaitable<EventPtr> Receive();

  // Unregisters the listener, drops the pending events and wakes a waiting consumer.
  void Close();
  bool Closed() const;
  // Events delivered and not yet taken.
  std::size_t Pending() const;

 private:
  using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  void initiateWait(WaitHandler handler, boost::asio::any_io_executor work);

  Bus& bus_;
  std::shared_ptr<detail::Mailbox> box_;
  bool registered_ = false;
};

}  // namespace event
