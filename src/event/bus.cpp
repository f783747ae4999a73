#include "event/bus.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <mutex>
#include <utility>

#include "utils/paths.hpp"

namespace event {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

using WaitHandler = asio::any_completion_handler<void(error_code)>;

// The queue of one listener, shared between its owner, the bus and any wait in flight.
struct Mailbox : std::enable_shared_from_this<Mailbox> {
  mutable std::mutex mutex;
  std::deque<EventPtr> queue;
  bool closed = false;
  // The consumer's pending wait, with work counted on its executor so that the event loop does
  // not run out of work while the consumer waits for another thread's publish.
  WaitHandler waiter;
  asio::any_io_executor waiterWork;

  // Runs the handler on its own executor, never inline: the caller may be another thread, the
  // initiating function or a cancellation handler.
  static void complete(WaitHandler handler, asio::any_io_executor work, error_code ec) {
    asio::post(work, [handler = std::move(handler), ec]() mutable {
      handler.get_cancellation_slot().clear();
      std::move(handler)(ec);
    });
  }

  // Takes the pending wait, if any; the caller completes it after releasing the lock.
  bool takeWaiter(WaitHandler& handler, asio::any_io_executor& work) {
    if (!waiter) return false;
    // Swapped, not assigned: any_completion_handler's move assignment in Boost 1.81 wraps the
    // source in a new handler instead of moving it.
    handler.swap(waiter);
    work = std::move(waiterWork);
    waiterWork = asio::any_io_executor();
    return true;
  }

  void deliver(const EventPtr& event) {
    WaitHandler handler;
    asio::any_io_executor work;
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      queue.push_back(event);
      wake = takeWaiter(handler, work);
    }
    if (wake) complete(std::move(handler), std::move(work), {});
  }

  void cancelWait() {
    WaitHandler handler;
    asio::any_io_executor work;
    bool cancelled = false;
    {
      std::lock_guard lock(mutex);
      cancelled = takeWaiter(handler, work);
    }
    if (cancelled) complete(std::move(handler), std::move(work), asio::error::operation_aborted);
  }
};

// Installed in a waiting handler's cancellation slot. It may outlive the wait, so it holds the
// mailbox weakly and does nothing once the wait has been completed by a delivery.
struct CancelWait {
  std::weak_ptr<Mailbox> box;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto mailbox = box.lock()) mailbox->cancelWait();
  }
};

}  // namespace detail

Bus::Bus(Clock::time_point lastAwake) : lastAwake_(lastAwake) {}

Bus::~Bus() = default;

EventPtr Bus::Publish(Event event) {
  event.Id = utils::Uuid();
  auto shared = std::make_shared<const Event>(std::move(event));
  std::shared_lock lock(mutex_);
  for (const auto& box : listeners_) box->deliver(shared);
  return shared;
}

std::size_t Bus::ListenerCount() const {
  std::shared_lock lock(mutex_);
  return listeners_.size();
}

void Bus::add(const std::shared_ptr<detail::Mailbox>& box) {
  std::unique_lock lock(mutex_);
  if (std::find(listeners_.begin(), listeners_.end(), box) == listeners_.end()) {
    listeners_.push_back(box);
  }
}

void Bus::remove(const detail::Mailbox* box) {
  std::unique_lock lock(mutex_);
  std::erase_if(listeners_, [box](const auto& held) { return held.get() == box; });
}

Listener::Listener(Bus& bus) : bus_(bus), box_(std::make_shared<detail::Mailbox>()) {}

Listener::~Listener() {
  Close();
}

void Listener::Listen() {
  if (registered_) return;
  {
    std::lock_guard lock(box_->mutex);
    if (box_->closed) return;
  }
  registered_ = true;
  bus_.add(box_);
}

EventPtr Listener::TryReceive() {
  std::lock_guard lock(box_->mutex);
  if (box_->queue.empty()) return nullptr;
  EventPtr event = std::move(box_->queue.front());
  box_->queue.pop_front();
  return event;
}

void Listener::initiateWait(WaitHandler handler, asio::any_io_executor work) {
  {
    std::unique_lock lock(box_->mutex);
    const bool ready = box_->closed || !box_->queue.empty();
    if (ready || box_->waiter) {
      lock.unlock();
      // A second concurrent wait is a misuse of the listener; refuse it rather than lose one.
      detail::Mailbox::complete(std::move(handler), std::move(work),
                                ready ? error_code() : asio::error::in_progress);
      return;
    }
  }
  // The slot belongs to the consumer's task, so it is set up here, before another thread can
  // reach the handler through the mailbox.
  auto slot = handler.get_cancellation_slot();
  if (slot.is_connected()) slot.template emplace<detail::CancelWait>(detail::CancelWait{box_});
  WaitHandler wake;
  asio::any_io_executor wakeWork;
  bool readyNow = false;
  {
    std::lock_guard lock(box_->mutex);
    box_->waiter.swap(handler);
    box_->waiterWork = std::move(work);
    // An event or a close may have come in while the lock was released.
    if (box_->closed || !box_->queue.empty()) readyNow = box_->takeWaiter(wake, wakeWork);
  }
  if (readyNow) detail::Mailbox::complete(std::move(wake), std::move(wakeWork), {});
}

asio::awaitable<EventPtr> Listener::Receive() {
  for (;;) {
    if (auto event = TryReceive()) co_return event;
    if (Closed()) co_return nullptr;
    co_await AsyncWait(asio::use_awaitable);
    // A cancellation may have been emitted after the wait had already completed: honour it
    // before taking anything, so that the event stays queued for the next receive.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

void Listener::Close() {
  if (Closed()) return;
  // Unregister first: publishes that still see the listener find it closed below and drop the
  // event.
  bus_.remove(box_.get());
  registered_ = false;
  std::deque<EventPtr> dropped;
  detail::WaitHandler handler;
  asio::any_io_executor work;
  bool wake = false;
  {
    std::lock_guard lock(box_->mutex);
    box_->closed = true;
    dropped.swap(box_->queue);
    wake = box_->takeWaiter(handler, work);
  }
  if (wake) detail::Mailbox::complete(std::move(handler), std::move(work), {});
  // The dropped events are released here, outside every lock.
}

bool Listener::Closed() const {
  std::lock_guard lock(box_->mutex);
  return box_->closed;
}

std::size_t Listener::Pending() const {
  std::lock_guard lock(box_->mutex);
  return box_->queue.size();
}

}  // namespace event
