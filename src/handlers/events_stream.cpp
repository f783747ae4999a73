#include "handlers/events_stream.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace handlers {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::experimental::awaitable_operators::operator&&;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Socket = websocket::stream<beast::tcp_stream>;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Size of the read and write buffers: longer outgoing messages go out as several frames.
constexpr std::size_t kBufferSize = 1024;
constexpr std::string_view kAwake = "awake";

bool hasToken(const Request& request, http::field field, std::string_view token) {
  auto it = request.find(field);
  return it != request.end() && http::token_list{it->value()}.exists(token);
}

// What is wrong with a request that should open a WebSocket, or nothing.
std::optional<std::string> handshakeFault(const Request& request) {
  if (!hasToken(request, http::field::sec_websocket_version, "13")) {
    return "websocket: version 13 missing from the Sec-WebSocket-Version header";
  }
  if (!hasToken(request, http::field::connection, "upgrade")) {
    return "websocket: 'upgrade' token missing from the Connection header";
  }
  if (!hasToken(request, http::field::upgrade, "websocket")) {
    return "websocket: 'websocket' token missing from the Upgrade header";
  }
  if (request[http::field::sec_websocket_key].empty()) {
    return "websocket: empty Sec-WebSocket-Key header";
  }
  return std::nullopt;
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, const Request& request,
                             const EventsSettings& settings) {
  http::response<http::string_body> response{http::status::bad_request, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("Sec-Websocket-Version", "13");
  response.keep_alive(false);
  response.body() = "Bad Request\n";
  response.prepare_payload();
  stream.expires_after(settings.handshakeTimeout);
  auto [ec, written] = co_await http::async_write(stream, response, kAsTuple);
  if (!ec) stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
}

// One open events connection: the writer loop, the reader, the ping ticker and the two deadline
// watchers run as separate tasks on the connection's executor. Whichever of them ends first
// shuts the connection down, which ends all the others.
class Connection {
 public:
  Connection(Socket& ws, event::Bus& bus, profile::Ping& ping, const EventsSettings& settings)
      : ws_(ws),
        bus_(bus),
        ping_(ping),
        settings_(settings),
        listener_(bus),
        ticker_(ws.get_executor()),
        readTimer_(ws.get_executor()),
        writeTimer_(ws.get_executor(), Clock::time_point::max()) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> Run() {
    readDeadline_ = Clock::now() + settings_.readDeadline;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong)
        readDeadline_ = Clock::now() + settings_.readDeadline;
    });
    co_await (writeLoop() && readLoop() && tick() && watchRead() && watchWrite());
    ws_.control_callback();
  }

 private:
  // Ends the task's connection on every way out of it, exceptions included.
  struct ShutdownOnExit {
    Connection& connection;
    ~ShutdownOnExit() { connection.shutdown(); }
  };

  asio::awaitable<void> writeLoop() {
    ShutdownOnExit guard{*this};
    std::string message;
    for (;;) {
      listener_.Listen();
      if (stopping_ || closed_) co_return;
      if (pingDue_) {
        pingDue_ = false;
        beginWrite();
        auto [ec] = co_await ws_.async_ping({}, kAsTuple);
        endWrite();
        if (ec) co_return;
        ping_.Stamp();
        continue;
      }
      if (auto event = listener_.TryReceive()) {
        message.clear();
        event->AppendJson(message);
        message += '\n';
        beginWrite();
        auto [ec, written] = co_await ws_.async_write(asio::buffer(message), kAsTuple);
        endWrite();
        if (ec) co_return;
        continue;
      }
      // Woken by the next delivery, or through wake_ by a due ping or the end of the connection.
      co_await listener_.AsyncWait(asio::bind_cancellation_slot(wake_.slot(), kAsTuple));
    }
  }

  asio::awaitable<void> readLoop() {
    ShutdownOnExit guard{*this};
    // Messages are read in pieces of the buffer's size; only their first bytes are kept, enough
    // to tell "awake" from anything else, so a message of any size is read whole in bounded memory.
    std::array<char, kBufferSize> buffer;
    std::string head;
    for (;;) {
      head.clear();
      do {
        auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buffer), kAsTuple);
        if (ec) co_return;
        if (head.size() <= kAwake.size()) {
          head.append(buffer.data(), std::min(n, kAwake.size() + 1 - head.size()));
        }
      } while (!ws_.is_message_done());
      if (head == kAwake) bus_.SetLastAwake(std::chrono::system_clock::now());
    }
  }

  asio::awaitable<void> tick() {
    ShutdownOnExit guard{*this};
    auto next = Clock::now() + settings_.pingPeriod;
    for (;;) {
      ticker_.expires_at(next);
      co_await ticker_.async_wait(kAsTuple);
      if (stopping_) co_return;
      const auto now = Clock::now();
      if (now < next) continue;
      pingDue_ = true;
      wakeWriter();
      // A writer that was held up misses the ticks it slept through, keeping the phase.
      while (next <= now) next += settings_.pingPeriod;
    }
  }

  asio::awaitable<void> watchRead() {
    ShutdownOnExit guard{*this};
    for (;;) {
      // Pongs move readDeadline_ without touching the timer; a wake-up before it re-arms.
      readTimer_.expires_at(readDeadline_);
      co_await readTimer_.async_wait(kAsTuple);
      if (stopping_) co_return;
      if (Clock::now() >= readDeadline_) co_return;
    }
  }

  // The timer runs only while writes go on: it is armed by the first write after an idle spell
  // and then re-armed from each expiry to the deadline of the write in progress, so a stream of
  // quick writes costs no timer operation per write.
  asio::awaitable<void> watchWrite() {
    ShutdownOnExit guard{*this};
    for (;;) {
      co_await writeTimer_.async_wait(kAsTuple);
      if (stopping_) co_return;
      const auto now = Clock::now();
      if (writeTimer_.expiry() > now) continue;  // re-armed while waiting
      if (writing_ && now - writeStarted_ >= settings_.writeDeadline) co_return;
      if (writing_) {
        writeTimer_.expires_at(writeStarted_ + settings_.writeDeadline);
      } else {
        writeWatched_ = false;
        writeTimer_.expires_at(Clock::time_point::max());
      }
    }
  }

  void beginWrite() {
    writing_ = true;
    writeStarted_ = Clock::now();
    if (!writeWatched_) {
      writeWatched_ = true;
      writeTimer_.expires_at(writeStarted_ + settings_.writeDeadline);
    }
  }

  void endWrite() { writing_ = false; }

  void wakeWriter() { wake_.emit(asio::cancellation_type::terminal); }

  // Stops the ticker, closes the connection, then the listener; wakes every task so it ends.
  void shutdown() {
    if (stopping_) return;
    stopping_ = true;
    ticker_.cancel();
    closeConnection();
    listener_.Close();
    readTimer_.cancel();
    writeTimer_.cancel();
    wakeWriter();
  }

  void closeConnection() {
    if (closed_) return;
    closed_ = true;
    // Closing the socket fails every pending read and write at once; no close frame is sent.
    beast::get_lowest_layer(ws_).close();
  }

  Socket& ws_;
  event::Bus& bus_;
  profile::Ping& ping_;
  const EventsSettings& settings_;
  event::Listener listener_;
  asio::cancellation_signal wake_;
  asio::steady_timer ticker_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  Clock::time_point readDeadline_;
  Clock::time_point writeStarted_;
  bool writing_ = false;
  bool writeWatched_ = false;
  bool pingDue_ = false;
  bool stopping_ = false;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<errors::Error> ServeEvents(beast::tcp_stream stream, Request request,
                                           event::Bus& bus, profile::Ping& ping,
                                           EventsSettings settings) {
  if (auto fault = handshakeFault(request)) {
    co_await refuse(stream, request, settings);
    co_return errors::FromText(std::move(*fault));
  }
  // The connection's own deadlines take over from the stream's; events go out at once.
  stream.expires_never();
  beast::error_code ignored;
  stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  Socket ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout{settings.handshakeTimeout,
                                                websocket::stream_base::none(), false});
  ws.read_message_max(0);  // no limit: messages are read in pieces and mostly discarded
  ws.write_buffer_bytes(kBufferSize);
  ws.auto_fragment(true);
  ws.text(true);
  // The version header may list several versions; the WebSocket layer wants exactly the one.
  request.set(http::field::sec_websocket_version, "13");
  auto [ec] = co_await ws.async_accept(request, kAsTuple);
  if (ec) co_return errors::FromText("websocket: " + ec.message());

  Connection connection(ws, bus, ping, settings);
  co_await connection.Run();
  co_return nullptr;
}

}  // namespace handlers
