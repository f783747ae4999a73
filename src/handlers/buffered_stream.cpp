/*
 * Implements the buffered transport around a State that the object and its in-flight socket write
 * share. Write and async_write_some append to pending; send moves pending into sending and starts
 * one async_write, and its completion starts the next batch. Drain waiters are kept in State and
 * completed only once nothing is buffered or a failure is set. Close and the teardown functions
 * act on the socket directly.
 */
#include "handlers/buffered_stream.hpp"

#include <boost/asio/write.hpp>
#include <string>
#include <utility>
#include <vector>

namespace handlers {

namespace asio = boost::asio;

// Shared with the socket write in flight, so that its completion finds the buffers and the
// socket alive even after the stream object has gone.
struct BufferedStream::State : std::enable_shared_from_this<State> {
  explicit State(boost::beast::tcp_stream s) : stream(std::move(s)) {}

  struct Waiter {
    DrainHandler handler;
    asio::any_io_executor executor;
    bool thenShutdown;
  };

  boost::beast::tcp_stream stream;
  std::string pending;  // written, not yet handed to the socket
  std::string sending;  // the socket write in progress
  bool busy = false;
  std::optional<Clock::time_point> since;
  error_code failure;
  std::vector<Waiter> waiters;
  std::function<void()> onSendStart;

  bool idle() const { return !busy && pending.empty(); }

  // Keeps the first error only. Clearing pending leaves Buffered counting just the bytes of the
  // write already in flight.
  void fail(error_code ec) {
    if (!failure) failure = ec;
    pending.clear();
  }

  // The list is swapped out first, so a drain that is requested later waits for the next
  // completion. Each handler is posted to its own executor with the failure as it stands now. The
  // send side is shut down before posting, and only when no error is kept.
  void completeWaiters() {
    std::vector<Waiter> done;
    done.swap(waiters);
    for (auto& waiter : done) {
      if (waiter.thenShutdown && !failure) {
        error_code ignored;
        stream.socket().shutdown(asio::socket_base::shutdown_send, ignored);
      }
      asio::post(waiter.executor, [handler = std::move(waiter.handler), ec = failure]() mutable {
        std::move(handler)(ec);
      });
    }
  }

  // Allows one socket write at a time. If pending holds "abc", the swap moves it into sending and
  // leaves pending empty, so later writes gather there for the next batch.
  void send() {
    if (busy || pending.empty() || failure) return;
    busy = true;
    since = Clock::now();
    sending.swap(pending);
    if (onSendStart) onSendStart();
    asio::async_write(stream, asio::buffer(sending),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->busy = false;
                        self->since.reset();
                        self->sending.clear();
                        if (ec) self->fail(ec);
                        self->send();
                        // Waiters are completed only when nothing is left or the stream failed. A
                        // drain therefore also waits for bytes written after it was requested.
                        if (self->idle() || self->failure) self->completeWaiters();
                      });
  }
};

BufferedStream::BufferedStream(boost::beast::tcp_stream stream)
    : state_(std::make_shared<State>(std::move(stream))) {}

BufferedStream::~BufferedStream() {
  // State can outlive this object through the in-flight write, so the callback is cleared to keep
  // later writes from calling it. A moved-from object has a null state_.
  if (state_) state_->onSendStart = nullptr;
}

BufferedStream::executor_type BufferedStream::get_executor() noexcept {
  return state_->stream.get_executor();
}

BufferedStream::next_layer_type& BufferedStream::next_layer() noexcept {
  return state_->stream;
}

const BufferedStream::next_layer_type& BufferedStream::next_layer() const noexcept {
  return state_->stream;
}

bool BufferedStream::Write(std::string_view bytes) {
  if (state_->failure) return false;
  append(bytes);
  startSending();
  return true;
}

std::size_t BufferedStream::Buffered() const {
  return state_->pending.size() + state_->sending.size();
}

BufferedStream::error_code BufferedStream::Failure() const {
  return state_->failure;
}

std::optional<BufferedStream::Clock::time_point> BufferedStream::SendingSince() const {
  return state_->since;
}

void BufferedStream::OnSendStart(std::function<void()> callback) {
  state_->onSendStart = std::move(callback);
}

void BufferedStream::Close() {
  // The failure is set before the close, so the aborted write's completion and every later write
  // see it.
  state_->fail(asio::error::operation_aborted);
  state_->stream.close();
  state_->completeWaiters();
}

void BufferedStream::append(std::string_view bytes) {
  state_->pending.append(bytes);
}

void BufferedStream::startSending() {
  state_->send();
}

void BufferedStream::drain(DrainHandler handler, asio::any_io_executor executor,
                           bool thenShutdown) {
  state_->waiters.push_back({std::move(handler), std::move(executor), thenShutdown});
  // Completes at once when nothing is buffered or the stream failed; otherwise the write
  // completion does it.
  if (state_->idle() || state_->failure) state_->completeWaiters();
}

void teardown(boost::beast::role_type, BufferedStream& stream, BufferedStream::error_code& ec) {
  // Shuts the sending side down at once, without waiting for buffered bytes, and reports the
  // result in ec.
  stream.state_->stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
}

}  // namespace handlers
