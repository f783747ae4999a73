// The transport under the events WebSocket: a TCP stream with a write buffer in front of it.
//
// Writes are copied into the buffer and complete at once; the buffer goes to the socket in the
// background, one socket write at a time, each carrying everything gathered since the previous
// one. A writer that produces many small frames in a row thus costs one system call per batch
// instead of one per frame. Every write call is appended whole, so writers that write whole
// frames (the WebSocket layer's control frames, the events writer's messages) never interleave
// inside a frame. Reads go straight to the socket. Once a socket write has failed, or after
// Close, every later write and drain fails with that error.
//
// Use it from its executor only, which must not run two handlers at once.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace handlers {

class BufferedStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  explicit BufferedStream(boost::beast::tcp_stream stream);
  BufferedStream(BufferedStream&&) noexcept = default;
  BufferedStream& operator=(BufferedStream&&) noexcept = default;
  ~BufferedStream();

  executor_type get_executor() noexcept;
  next_layer_type& next_layer() noexcept;
  const next_layer_type& next_layer() const noexcept;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_layer().async_read_some(buffers, std::forward<Token>(token));
  }

  // Appends all of `buffers` and completes with their size, or with the stream's failure.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& data) {
          error_code ec = Failure();
          std::size_t size = 0;
          if (!ec) {
            for (auto it = boost::asio::buffer_sequence_begin(data);
                 it != boost::asio::buffer_sequence_end(data); ++it) {
              const boost::asio::const_buffer piece(*it);
              append(std::string_view(static_cast<const char*>(piece.data()), piece.size()));
              size += piece.size();
            }
            startSending();
          }
          boost::asio::post(get_executor(), boost::asio::append(std::move(handler), ec, size));
        },
        token, buffers);
  }

  // Appends `bytes` and starts sending them; false (nothing appended) once the stream failed.
  bool Write(std::string_view bytes);

  // Bytes written and not yet handed over to the socket, the socket write in progress included.
  std::size_t Buffered() const;

  // The failure of the stream, or success while it works.
  error_code Failure() const;

  // Completes once every byte written so far has been handed over to the socket, or with the
  // stream's failure. Signature: void(error_code).
  template <class Token>
  auto AsyncDrain(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          boost::asio::any_io_executor executor =
              boost::asio::get_associated_executor(handler, get_executor());
          drain(DrainHandler(std::move(handler)), std::move(executor), false);
        },
        token);
  }

  // When the socket write in progress began; nullopt while none is in progress.
  std::optional<Clock::time_point> SendingSince() const;

  // Called each time a socket write begins; empty to stop.
  void OnSendStart(std::function<void()> callback);

  // Closes the socket: pending reads and writes fail at once, later ones too.
  void Close();

  // The WebSocket layer's closing handshake: sends what is buffered (its close frame last),
  // then shuts the sending side down.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type, BufferedStream& stream, Handler&& handler) {
    boost::asio::any_io_executor executor =
        boost::asio::get_associated_executor(handler, stream.get_executor());
    stream.drain(DrainHandler(std::forward<Handler>(handler)), std::move(executor), true);
  }
  friend void teardown(boost::beast::role_type, BufferedStream& stream, error_code& ec);

 private:
  using DrainHandler = boost::asio::any_completion_handler<void(error_code)>;
  struct State;

  void append(std::string_view bytes);
  void startSending();
  void drain(DrainHandler handler, boost::asio::any_io_executor executor, bool thenShutdown);

  std::shared_ptr<State> state_;
};

}  // namespace handlers
