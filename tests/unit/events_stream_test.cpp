/*
 * Drives handlers::ServeEvents over real loopback TCP. EventsServer accepts connections on its own
 * event-loop thread, reads one HTTP request from each and passes the stream to ServeEvents,
 * recording the text of each returned error. RawClient speaks WebSocket by hand over a blocking
 * socket, so tests see exact frames, opcodes and lengths. Tests publish on the shared Bus from the
 * test thread and check what reaches the clients: one text message per event ending in '\n',
 * frames of 1024 bytes, ping and deadline handling, close handshakes, the wake-up probe's "awake"
 * answer, and refusal of bad handshakes with 400.
 */
#include "handlers/events_stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event/bus.hpp"
#include "handlers/wakeup_probe.hpp"
#include "profile/ping.hpp"
#include "support/test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

// These are the WebSocket opcodes, carried in the low four bits of a frame's first byte; 0x8 and
// above are control frames.
constexpr int kText = 0x1;
constexpr int kBinary = 0x2;
constexpr int kContinuation = 0x0;
constexpr int kClose = 0x8;
constexpr int kPing = 0x9;
constexpr int kPong = 0xA;

class OutputPayload final : public event::Payload {
 public:
  OutputPayload(std::string id, std::string line) : id_(std::move(id)), line_(std::move(line)) {}
  boost::json::value ToJson() const override {
    return boost::json::object{{"id", id_}, {"output", line_}};
  }

 private:
  std::string id_;
  std::string line_;
};

// The fixed profile id "profile-1" lets tests spell out the expected JSON.
event::Event outputEvent(std::string line) {
  return {"", "output", std::make_shared<OutputPayload>("profile-1", std::move(line))};
}

// A test acceptor on 127.0.0.1 that reads one request per connection and hands it to
// ServeEvents, on an event loop of its own thread, recording what each call returned.
class EventsServer {
 public:
  // The work guard keeps run_for from returning while no handler is queued; binding port 0 takes a
  // free port, which port() reads back.
  EventsServer(event::Bus& bus, profile::Ping& ping, handlers::EventsSettings settings)
      : bus_(bus),
        ping_(ping),
        settings_(settings),
        work_(asio::make_work_guard(ioc_)),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    // The loop runs for at most 60 s, which bounds a test that hangs.
    thread_ = std::thread([this] { ioc_.run_for(60s); });
  }

  ~EventsServer() {
    // The acceptor is closed on the loop's own thread so the pending accept fails and acceptLoop
    // returns; only then are the guard released and the loop stopped.
    asio::post(ioc_, [this] { acceptor_.close(); });
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  asio::io_context& context() { return ioc_; }

  // Waits up to 10 s until `count` calls of ServeEvents have returned.
  bool WaitServed(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate form tolerates spurious wake-ups; the call returns false if 10 s pass first.
    return served_.wait_for(lock, 10s, [&] { return results_.size() >= count; });
  }

  // The text of each returned error, "" for none, in the order the calls returned.
  std::vector<std::string> Results() {
    std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      // as_tuple turns failures into values instead of exceptions; accepting fails once the
      // acceptor is closed, which ends the loop.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection runs in its own coroutine, so a long-lived event stream does not hold up
      // further accepts.
      asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] =
        co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    // A failed read records no result, so WaitServed counts only requests that reached
    // ServeEvents.
    if (ec) co_return;
    errors::Error error = co_await handlers::ServeEvents(std::move(stream), std::move(request),
                                                         bus_, ping_, settings_);
    std::lock_guard lock(mutex_);
    // The results are guarded by the mutex because Results and WaitServed run on the test thread.
    results_.push_back(error ? error->Error() : "");
    served_.notify_all();
  }

  event::Bus& bus_;
  profile::Ping& ping_;
  handlers::EventsSettings settings_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable served_;
  std::vector<std::string> results_;
};

// A WebSocket client that shows the wire: it writes requests and frames by hand and reads frames
// one by one, answering nothing on its own. Every read gives up after 10 s.
class RawClient {
 public:
  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Frame {
    bool fin = false;
    int opcode = -1;
    std::string payload;
  };

  explicit RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // 10 s receive and send time-outs make a blocked call fail with EAGAIN instead of hanging;
    // fill reports that as a test failure.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int noDelay = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Whether connect succeeded is only recorded here; the socket stays open either way until
    // Close.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // False when the connection is gone.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes writing to a connection the server has closed return an error instead
      // of raising SIGPIPE.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static std::string Handshake(const std::string& headers) {
    // Each header passed in ends in "\r\n" and the added "\r\n" ends the head, so Handshake("") is
    // a request with only a Host header.
    return "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  }
  static std::string ValidHeaders() {
    return "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  }

  std::optional<Response> ReadResponse() {
    std::size_t end;
    // Reads until the blank line that ends the head; any bytes after it stay in pending_ for later
    // frame reads.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Response response;
    std::istringstream head(pending_.substr(0, end));
    pending_.erase(0, end + 4);
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 101 Switching Protocols" the three-digit code starts at offset 9.
    response.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Names are lowercased so lookups ignore case; the value starts at the first non-space after
      // the colon, so "Content-Type: text/plain" gives "text/plain".
      response.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    const auto length = response.headers.find("content-length");
    if (length != response.headers.end()) {
      const auto size = std::stoul(length->second);
      // A body is read only when Content-Length is present; a 101 answer has none and ends at its
      // head.
      if (!readExact(size)) return std::nullopt;
      response.body = pending_.substr(0, size);
      pending_.erase(0, size);
    }
    return response;
  }

  // Sends a valid handshake and reads the answer; true when the connection was upgraded.
  bool Upgrade() {
    if (!Send(Handshake(ValidHeaders()))) return false;
    auto response = ReadResponse();
    return response && response->status == 101;
  }

  // The next frame; nullopt once the server has closed the connection (or after a time-out,
  // which fails the test).
  std::optional<Frame> ReadFrame() {
    if (!readExact(2)) return std::nullopt;
    Frame frame;
    const auto b0 = static_cast<unsigned char>(pending_[0]);
    const auto b1 = static_cast<unsigned char>(pending_[1]);
    frame.fin = (b0 & 0x80) != 0;
    frame.opcode = b0 & 0x0F;
    EXPECT_EQ(b1 & 0x80, 0) << "server frames are not masked";
    // A 7-bit length of 126 means a 16-bit big-endian length follows, and 127 means a 64-bit one:
    // a 1024-byte frame carries 126, then 0x04 0x00.
    std::size_t length = b1 & 0x7F;
    std::size_t header = 2;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (!readExact(header + extra)) return std::nullopt;
    if (extra != 0) {
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) {
        length = (length << 8) | static_cast<unsigned char>(pending_[header + i]);
      }
      header += extra;
    }
    // Server frames carry no mask key, so the payload follows the header directly.
    if (!readExact(header + length)) return std::nullopt;
    frame.payload = pending_.substr(header, length);
    // Only this frame's bytes are consumed; frames that arrived in the same read stay in pending_.
    pending_.erase(0, header + length);
    return frame;
  }

  // The next whole message, skipping control frames; nullopt at the end of the connection.
  std::optional<std::string> ReadMessage() {
    std::string message;
    while (auto frame = ReadFrame()) {
      // Control frames are skipped; data frames are appended until one has FIN set.
      if (frame->opcode >= 0x8) continue;
      message += frame->payload;
      if (frame->fin) return message;
    }
    return std::nullopt;
  }

  bool SendFrame(int opcode, std::string_view payload, bool fin = true) {
    std::string frame;
    // Client frames must be masked, so the length byte always has its top bit set; only the 7-bit
    // and 16-bit length forms are written, which limits payloads to 65535 bytes.
    frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    // Each payload byte is XORed with mask byte i % 4, as the protocol requires for client frames.
    for (std::size_t i = 0; i < payload.size(); ++i) frame += payload[i] ^ mask[i % 4];
    return Send(frame);
  }

  // Sends a ping and reads until its pong: the server has then handled every frame sent before.
  // Returns the messages that arrived meanwhile.
  std::vector<std::string> Sync() {
    EXPECT_TRUE(SendFrame(kPing, "sync"));
    std::vector<std::string> messages;
    while (auto frame = ReadFrame()) {
      // The server handles frames in order, so a pong echoing "sync" means every earlier frame has
      // been handled.
      if (frame->opcode == kPong && frame->payload == "sync") return messages;
      // Data frames are collected one payload per frame, not joined into messages.
      if (frame->opcode < 0x8) messages.push_back(frame->payload);
    }
    ADD_FAILURE() << "connection ended before the pong";
    return messages;
  }

 private:
  bool fill() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    // recv returns 0 when the server has closed the connection, an expected end; only a time-out
    // counts as a failure.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ADD_FAILURE() << "read timed out";
    return false;
  }
  bool readExact(std::size_t size) {
    while (pending_.size() < size) {
      if (!fill()) return false;
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// Waits up to 10 s for `condition`.
template <class Condition>
bool eventually(Condition condition) {
  // Polls every 2 ms and checks once more after each sleep until the deadline passes.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class EventsStream : public ::testing::Test {
 protected:
  // LastAwake and Ping start long ago, so that every change is visible.
  event::Bus bus{SystemClock::now() - 1h};
  profile::Ping ping{SystemClock::now() - 1h};
};

// Two independent clients (Python's websockets library) receive the same events, byte for
// byte, and one "awake" answer satisfies the wake-up probe.
TEST_F(EventsStream, PythonClientsReceiveEveryEventAndAnswerTheProbe) {
  EventsServer server(bus, ping, {});
  testing_support::TempDir dir;
  // Each client prints its name, the message kind and the message in hex; it sends "awake" when a
  // wakeup event arrives and returns on a stop event, so the script ends.
  testing_support::WriteAll(dir.file("client.py"), R"PY(
import asyncio, sys, websockets

async def client(name, url):
    async with websockets.connect(url, max_size=None) as ws:
        while True:
            message = await ws.recv()
            kind = "text" if isinstance(message, str) else "binary"
            data = message.encode() if isinstance(message, str) else message
            print(name, kind, data.hex(), flush=True)
            if '"type":"wakeup"' in message:
                await ws.send("awake")
            if '"type":"stop"' in message:
                return

async def main():
    url = "ws://127.0.0.1:%s/events" % sys.argv[1]
    await asyncio.wait_for(asyncio.gather(client("a", url), client("b", url)), 20)

asyncio.run(main())
)PY");
  // timeout ends the script after 30 s even if its own 20 s limit does not fire.
  const std::string command =
      "timeout 30 /usr/bin/python3 " + dir.file("client.py") + " " + std::to_string(server.port());
  FILE* python = ::popen(command.c_str(), "r");
  ASSERT_NE(python, nullptr);

  // Events published before a listener registers are not delivered, so publishing waits until both
  // clients are listening.
  ASSERT_TRUE(eventually([&] { return bus.ListenerCount() == 2; }));
  const auto output = bus.Publish(outputEvent("line <1> & \"quoted\" \xE2\x80\xA8"));
  // The probe runs on the server's loop and the future carries its result, which is true only if
  // an "awake" answer came back.
  auto probe = asio::co_spawn(server.context(), handlers::ProbeWakeup(bus), asio::use_future);
  ASSERT_EQ(probe.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(probe.get());
  // The stop event makes both clients return, so the script exits and fgets below reaches end of
  // file.
  bus.Publish({"", "stop", nullptr});

  std::map<std::string, std::vector<std::string>> received;  // client name -> messages
  char line[65536];
  while (std::fgets(line, sizeof line, python) != nullptr) {
    std::istringstream fields(line);
    std::string name, kind, hex;
    fields >> name >> kind >> hex;
    EXPECT_EQ(kind, "text");
    std::string bytes;
    // Every two hex digits make one byte.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    received[name].push_back(bytes);
  }
  EXPECT_EQ(::pclose(python), 0);

  // The expected message shows '<', '>' and '&' escaped, the quotes as \", the trailing non-ASCII
  // character escaped, and a newline closing the message.
  const std::string expected =
      R"({"id":")" + output->Id +
      R"(","type":"output","data":{"id":"profile-1","output":"line \u003c1\u003e \u0026 \"quoted\" \u2028"}})"
      "\n";
  ASSERT_EQ(received.size(), 2u);
  for (const auto& [name, messages] : received) {
    // Each client gets the output event, the wakeup event and the stop event.
    ASSERT_EQ(messages.size(), 3u) << name;
    EXPECT_EQ(messages[0], expected) << name;
    EXPECT_NE(messages[1].find(R"(","type":"wakeup","data":null})"
                               "\n"),
              std::string::npos)
        << name;
  }
  // Both clients receive the same wakeup record, with the same id.
  EXPECT_EQ(received["a"][1], received["b"][1]);  // the same wake-up event, same id
  ASSERT_TRUE(server.WaitServed(2));
  // Both sessions ended without error once the clients closed, and their listeners are gone.
  EXPECT_EQ(server.Results(), std::vector<std::string>({"", ""}));
  EXPECT_EQ(bus.ListenerCount(), 0u);
}

TEST_F(EventsStream, EachEventIsOneTextMessageLongOnesInFrames) {
  EventsServer server(bus, ping, {});
  RawClient client(server.port());
  ASSERT_TRUE(client.Upgrade());
  ASSERT_TRUE(eventually([&] { return bus.ListenerCount() == 1; }));

  const auto shortEvent = bus.Publish({"", "connected", nullptr});
  auto frame = client.ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->fin);
  EXPECT_EQ(frame->opcode, kText);
  EXPECT_EQ(frame->payload, R"({"id":")" + shortEvent->Id +
                                R"(","type":"connected","data":null})"
                                "\n");

  // 3000 bytes of text plus the JSON around it needs several frames.
  const auto longEvent = bus.Publish(outputEvent(std::string(3000, 'x')));
  std::string message;
  std::vector<std::size_t> sizes;
  for (bool first = true;; first = false) {
    frame = client.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, first ? kText : kContinuation);
    sizes.push_back(frame->payload.size());
    message += frame->payload;
    if (frame->fin) break;
  }
  EXPECT_EQ(message, longEvent->Json() + "\n");
  // The message is split into 1024-byte frames, the last holding the rest; only the first is a
  // text frame, the others are continuations.
  EXPECT_EQ(sizes, std::vector<std::size_t>({1024, 1024, 1024, message.size() - 3072}));

  // Closing the socket ends the session, and ServeEvents reports no error.
  client.Close();
  ASSERT_TRUE(server.WaitServed(1));
  EXPECT_EQ(server.Results(), std::vector<std::string>({""}));
}

// Events published in a burst leave in shared socket writes; each must still arrive whole, once,
// in its own message.
TEST_F(EventsStream, ABurstArrivesWholeMessageByMessage) {
  EventsServer server(bus, ping, {});
  RawClient client(server.port());
  ASSERT_TRUE(client.Upgrade());
  ASSERT_TRUE(eventually([&] { return bus.ListenerCount() == 1; }));
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    // Sizes on both sides of the 126-byte length form and of the 1024-byte frame size.
    const std::size_t size = i % 100 == 0 ? 70000 : static_cast<std::size_t>(i * 7 % 1500);
    // The letter changes from event to event, so two messages merged or cut at the wrong place
    // would not match.
    expected.push_back(bus.Publish(outputEvent(std::string(size, 'a' + i % 26)))->Json() + "\n");
  }
  for (const auto& message : expected) {
    auto received = client.ReadMessage();
    ASSERT_TRUE(received);
    // ASSERT stops at the first mismatch, because every message after it would be off as well.
    ASSERT_EQ(*received, message);
  }
  client.Close();
  ASSERT_TRUE(server.WaitServed(1));
}

TEST_F(EventsStream, AClientsCloseIsAnsweredWithClose) {
  EventsServer server(bus, ping, {});
  RawClient client(server.port());
  ASSERT_TRUE(client.Upgrade());
  ASSERT_TRUE(eventually([&] { return bus.ListenerCount() == 1; }));
  client.SendFrame(kClose, std::string("\x03\xe8", 2));  // 1000, normal closure
  // The server answers with a close frame carrying the same status.
  auto frame = client.ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, kClose);
  EXPECT_EQ(frame->payload, std::string("\x03\xe8", 2));
  // After its close frame the server ends the connection, so the next read finds nothing.
  EXPECT_FALSE(client.ReadFrame());  // then the connection ends
  ASSERT_TRUE(server.WaitServed(1));
  EXPECT_EQ(server.Results(), std::vector<std::string>({""}));
  EXPECT_EQ(bus.ListenerCount(), 0u);
}

TEST_F(EventsStream, OnlyTheExactWordAwakeCounts) {
  struct Case {
    std::string message;
    int opcode;
    bool counts;
  };
  // Only the exact text "awake" counts, whether sent as a text or a binary frame; near-misses,
  // repeats and the empty message do not.
  const std::vector<Case> cases = {
      {"awake ", kText, false},     {"AWAKE", kText, false}, {"awak", kText, false},
      {"awakeawake", kText, false}, {"", kText, false},      {"awake", kBinary, true},
      {"awake", kText, true},
  };
  EventsServer server(bus, ping, {});
  RawClient client(server.port());
  ASSERT_TRUE(client.Upgrade());
  for (const auto& c : cases) {
    const auto before = SystemClock::now() - 1h;
    // Each case starts an hour back, so any stamp the server makes is a visible change.
    bus.SetLastAwake(before);
    client.SendFrame(c.opcode, c.message);
    // Sync makes sure the server has handled the message before LastAwake is read.
    client.Sync();
    EXPECT_EQ(bus.LastAwake() != before, c.counts) << "message '" << c.message << "'";
  }
  // A fragmented "awake" is one message and counts; a long message is read whole and ignored.
  bus.SetLastAwake(SystemClock::now() - 1h);
  // 5000 bytes take the 16-bit length form.
  client.SendFrame(kText, std::string(5000, 'a'));
  client.Sync();
  EXPECT_LT(bus.LastAwake(), SystemClock::now() - 1min);
  client.SendFrame(kText, "aw", false);
  client.SendFrame(kContinuation, "ake");
  client.Sync();
  EXPECT_GT(bus.LastAwake(), SystemClock::now() - 1min);
  client.Close();
  ASSERT_TRUE(server.WaitServed(1));
}

TEST_F(EventsStream, AClientAnsweringPingsStaysAndStampsPing) {
  handlers::EventsSettings settings;
  // A ping every 20 ms against a 100 ms read deadline.
  settings.pingPeriod = 20ms;
  settings.readDeadline = 100ms;
  EventsServer server(bus, ping, settings);
  RawClient client(server.port());
  ASSERT_TRUE(client.Upgrade());
  const auto start = SystemClock::now();
  // Answering 20 pings keeps the connection open well past several read deadlines.
  for (int pings = 0; pings < 20;) {
    auto frame = client.ReadFrame();
    ASSERT_TRUE(frame) << "dropped after " << pings << " pings";
    ASSERT_EQ(frame->opcode, kPing);
    EXPECT_EQ(frame->payload, "");
    client.SendFrame(kPong, frame->payload);
    ++pings;
  }
  // Each pong stamps ping with the current time, so its value moved past the test's start.
  EXPECT_GT(ping.Get(), start);
  const auto event = bus.Publish({"", "connected", nullptr});
  EXPECT_EQ(client.ReadMessage(), event->Json() + "\n");
  // No session has ended while the client kept answering.
  EXPECT_EQ(server.Results().size(), 0u);
  client.Close();
  ASSERT_TRUE(server.WaitServed(1));
}

// Without pongs the read deadline ends the connection; other messages do not move it.
TEST_F(EventsStream, AClientThatStopsAnsweringPingsIsDropped) {
  handlers::EventsSettings settings;
  settings.pingPeriod = 20ms;
  settings.readDeadline = 150ms;
  EventsServer server(bus, ping, settings);
  RawClient client(server.port());
  ASSERT_TRUE(client.Upgrade());
  int pings = 0;
  int frames = 0;
  while (auto frame = client.ReadFrame()) {
    // 500 frames bound the loop in case the server never drops the client.
    ASSERT_LT(++frames, 500) << "still connected";
    if (frame->opcode == kPing) ++pings;
    // Text frames do not reset the read deadline; the loop ends when the server closes the
    // connection.
    client.SendFrame(kText, "still here");  // fails once the server has gone
  }
  EXPECT_GE(pings, 1);
  ASSERT_TRUE(server.WaitServed(1));
  EXPECT_EQ(server.Results(), std::vector<std::string>({""}));
  EXPECT_EQ(bus.ListenerCount(), 0u);
}

// A client that stops reading while events keep coming: the connection ends by the write deadline
// or by the client closing, and every event still queued for it is released.
TEST_F(EventsStream, EndingAStalledConnectionReleasesItsQueuedEvents) {
  struct Case {
    const char* name;
    std::chrono::milliseconds writeDeadline;
    bool clientCloses;
  };
  // One case relies on a short write deadline while the client never reads; the other has a long
  // deadline, and the client closes instead.
  const Case cases[] = {{"write deadline", 200ms, false}, {"client closes", 10s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handlers::EventsSettings settings;
    settings.writeDeadline = c.writeDeadline;
    EventsServer server(bus, ping, settings);
    RawClient client(server.port());
    ASSERT_TRUE(client.Upgrade());
    ASSERT_TRUE(eventually([&] { return bus.ListenerCount() == 1; }));
    std::vector<std::weak_ptr<const event::Event>> published;
    // Far more than the socket buffers hold, so most of them wait in the listener's queue.
    for (int i = 0; i < 400; ++i) {
      // 400 events of 64 KiB each come to about 25 MiB.
      published.push_back(bus.Publish(outputEvent(std::string(64 * 1024, 'y'))));
    }
    if (c.clientCloses) client.Close();
    ASSERT_TRUE(server.WaitServed(1));
    EXPECT_EQ(server.Results(), std::vector<std::string>({""}));
    EXPECT_EQ(bus.ListenerCount(), 0u);
    // Each record expired, so the listener's queue released everything it held.
    for (const auto& weak : published) EXPECT_TRUE(weak.expired());
  }
}

TEST_F(EventsStream, ANonHandshakeIsRefusedWith400) {
  struct Case {
    std::string headers;
    std::string fault;  // part of the returned error's text
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Each case lacks or spoils one handshake header; fault is the header name expected in the
  // returned error's text.
  const std::vector<Case> cases = {
      {"", "Sec-WebSocket-Version"},
      {"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n" + key,
       "Sec-WebSocket-Version"},
      {"Connection: keep-alive\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key,
       "Connection"},
      {"Connection: Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 13\r\n" + key, "Upgrade"},
      {"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n",
       "Sec-WebSocket-Key"},
      {"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: \r\n",
       "Sec-WebSocket-Key"},
  };
  EventsServer server(bus, ping, {});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].headers);
    RawClient client(server.port());
    client.Send(RawClient::Handshake(cases[i].headers));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->body, "Bad Request\n");
    // Even a refusal names the supported version, 13, and carries a plain-text body.
    EXPECT_EQ(response->headers["sec-websocket-version"], "13");
    EXPECT_EQ(response->headers["content-type"], "text/plain; charset=utf-8");
    // Results come in the order sessions returned, so the i-th case's error is at index i.
    ASSERT_TRUE(server.WaitServed(i + 1));
    const std::string error = server.Results()[i];
    EXPECT_NE(error.find(cases[i].fault), std::string::npos) << error;
  }
  EXPECT_EQ(bus.ListenerCount(), 0u);

  // A request the WebSocket layer itself finds malformed gets that layer's own 400.
  {
    RawClient client(server.port());
    client.Send("GET /events HTTP/1.1\r\n" + RawClient::ValidHeaders() + "\r\n");  // no Host
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    ASSERT_TRUE(server.WaitServed(cases.size() + 1));
    // Whatever layer refuses the request, ServeEvents still returns an error.
    EXPECT_NE(server.Results().back(), "");
  }

  // Tokens match without regard to case, and a version list that holds 13 will do.
  RawClient client(server.port());
  // The header values are comma lists in mixed case; the upgrade must still succeed.
  client.Send(RawClient::Handshake(
      "Connection: keep-alive, UPGRADE\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13, 8\r\n" +
      key));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 101);
  client.Close();
  ASSERT_TRUE(server.WaitServed(cases.size() + 2));
  EXPECT_EQ(server.Results().back(), "");
}

}  // namespace
