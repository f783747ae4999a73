#include "handlers/events_stream.hpp"

#include "handlers/buffered_stream.hpp"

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
using Socket = websocket::stream<BufferedStream>;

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

// WebSocket opcodes of the frames the writer makes itself.
constexpr unsigned char kTextFrame = 0x1;
constexpr unsigned char kContinuationFrame = 0x0;
constexpr unsigned char kPingFrame = 0x9;

// Appends one unmasked frame, as a server sends them (RFC 6455, section 5.2). Payloads never
// exceed kBufferSize, so the 16-bit length form is the longest needed.
void appendFrame(std::string& out, unsigned char opcode, bool fin, std::string_view payload) {
  static_assert(kBufferSize <= 0xFFFF);
  out += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  const std::size_t size = payload.size();
  if (size < 126) {
    out += static_cast<char>(size);
  } else {
    out += static_cast<char>(126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  }
  out.append(payload);
}

// Appends `message` as one text message in frames of at most kBufferSize payload bytes.
void appendTextMessage(std::string& out, std::string_view message) {
  unsigned char opcode = kTextFrame;
  do {
    const std::string_view piece = message.substr(0, kBufferSize);
    message.remove_prefix(piece.size());
    appendFrame(out, opcode, message.empty(), piece);
    opcode = kContinuationFrame;
  } while (!message.empty());
}

// The writer stops gathering events into the transport's buffer at this size and waits until it
// has gone out: bounded memory per connection, and the socket is never short of data.
constexpr std::size_t kBatchBytes = 64 * 1024;

// One open events connection: the writer loop, the reader, the ping ticker and the two deadline
// watchers run as separate tasks on the connection's executor. Whichever of them ends first
// shuts the connection down, which ends all the others.
//
// The writer makes the frames of event messages and pings itself and hands them to the
// transport's write buffer, so that a burst of events goes out in few socket writes. The
// WebSocket layer still does the handshake, all reading, and the answers to the client's control
// frames (pong, close) through the same buffer, where whole frames never interleave.
class Connection {
 public:
  Connection(Socket& ws, event::Bus& bus, profile::Ping& ping, const EventsSettings& settings)
      : ws_(ws),
        transport_(ws.next_layer()),
        bus_(bus),
        ping_(ping),
        settings_(settings),
        listener_(bus),
        ticker_(ws.get_executor()),
        readTimer_(ws.get_executor()),
        writeTimer_(ws.get_executor(), Clock::time_point::max()),
        idle_(ws.get_executor(), Clock::time_point::max()) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> Run() {
    readDeadline_ = Clock::now() + settings_.readDeadline;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        readDeadline_ = Clock::now() + settings_.readDeadline;
      }
    });
    transport_.OnSendStart([this] { watchSend(); });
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
    std::string json;
    std::string frames;
    for (;;) {
      listener_.Listen();
      if (stopping_ || transport_.Failure()) co_return;
      if (!ws_.is_open()) {
        // The WebSocket layer is closing (its close frame may be on its way): nothing may follow,
        // so wait for the reader to end the connection.
        co_await idle_.async_wait(asio::bind_cancellation_slot(wake_.slot(), kAsTuple));
        continue;
      }
      if (pingDue_) {
        pingDue_ = false;
        frames.clear();
        appendFrame(frames, kPingFrame, true, {});
        transport_.Write(frames);
        auto [ec] = co_await transport_.AsyncDrain(kAsTuple);
        if (ec) co_return;
        ping_.Stamp();
        continue;
      }
      if (transport_.Buffered() >= kBatchBytes) {
        auto [ec] = co_await transport_.AsyncDrain(kAsTuple);
        if (ec) co_return;
        continue;
      }
      bool wrote = false;
      frames.clear();
      while (transport_.Buffered() + frames.size() < kBatchBytes) {
        auto event = listener_.TryReceive();
        if (!event) break;
        json.clear();
        event->AppendJson(json);
        json += '\n';
        appendTextMessage(frames, json);
        wrote = true;
      }
      if (wrote) {
        if (!transport_.Write(frames)) co_return;
        if (transport_.Buffered() >= kBatchBytes) {
          auto [ec] = co_await transport_.AsyncDrain(kAsTuple);
          if (ec) co_return;
        }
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

  // Every socket write must end within the write deadline. The timer runs only while writes go
  // on: the first write after an idle spell arms it, and each expiry re-arms it to the deadline
  // of the write then in progress, so a stream of quick writes costs no timer operation each.
  asio::awaitable<void> watchWrite() {
    ShutdownOnExit guard{*this};
    for (;;) {
      co_await writeTimer_.async_wait(kAsTuple);
      if (stopping_) co_return;
      const auto now = Clock::now();
      if (writeTimer_.expiry() > now) continue;  // re-armed while waiting
      const auto since = transport_.SendingSince();
      if (since && now - *since >= settings_.writeDeadline) co_return;
      if (since) {
        writeTimer_.expires_at(*since + settings_.writeDeadline);
      } else {
        writeWatched_ = false;
        writeTimer_.expires_at(Clock::time_point::max());
      }
    }
  }

  void watchSend() {
    if (writeWatched_ || stopping_) return;
    writeWatched_ = true;
    writeTimer_.expires_at(Clock::now() + settings_.writeDeadline);
  }

  void wakeWriter() { wake_.emit(asio::cancellation_type::terminal); }

  // Stops the ticker, closes the connection, then the listener; wakes every task so it ends.
  void shutdown() {
    if (stopping_) return;
    stopping_ = true;
    ticker_.cancel();
    // Closing the socket fails every pending read and write at once; no close frame is sent.
    transport_.OnSendStart(nullptr);
    transport_.Close();
    listener_.Close();
    readTimer_.cancel();
    writeTimer_.cancel();
    idle_.cancel();
    wakeWriter();
  }

  Socket& ws_;
  BufferedStream& transport_;
  event::Bus& bus_;
  profile::Ping& ping_;
  const EventsSettings& settings_;
  event::Listener listener_;
  asio::cancellation_signal wake_;
  asio::steady_timer ticker_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer idle_;
  Clock::time_point readDeadline_;
  bool writeWatched_ = false;
  bool pingDue_ = false;
  bool stopping_ = false;
};

}  // namespace

asio::awaitable<errors::Error> ServeEvents(beast::tcp_stream stream, Request request,
                                           event::Bus& bus, profile::Ping& ping,
                                           EventsSettings settings) {
  if (auto fault = handshakeFault(request)) {
    co_await refuse(stream, request, settings);
    co_return errors::FromText(std::move(*fault));
  }
  beast::error_code ignored;
  stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);  // events go out at once
  // The answer to the handshake must be out within the handshake time.
  stream.expires_after(settings.handshakeTimeout);
  Socket ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout{settings.handshakeTimeout,
                                                websocket::stream_base::none(), false});
  ws.read_message_max(0);  // no limit: messages are read in pieces and mostly discarded
  // The version header may list several versions; the WebSocket layer wants exactly the one.
  request.set(http::field::sec_websocket_version, "13");
  auto [refused] = co_await ws.async_accept(request, kAsTuple);
  // Writes only fill the transport's buffer: wait until the answer (101, or the WebSocket
  // layer's own refusal of a request it finds malformed) has really gone out.
  auto [unsent] = co_await ws.next_layer().AsyncDrain(kAsTuple);
  if (refused || unsent) {
    beast::get_lowest_layer(ws).socket().shutdown(asio::socket_base::shutdown_send, ignored);
    co_return errors::FromText("websocket: " + (refused ? refused : unsent).message());
  }
  // From here on the connection's own deadlines govern it.
  beast::get_lowest_layer(ws).expires_never();

  Connection connection(ws, bus, ping, settings);
  co_await connection.Run();
  co_return nullptr;
}

}  // namespace handlers
