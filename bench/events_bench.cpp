// Throughput and memory of the event bus and the events WebSocket.
//
//   events_bench [events [all|bare|inprocess|ws|ws1|stalled]]      (default: 400000 all)
//
// 0. Reference: a plain Beast server writing a fixed message in a loop to one client.
// 1. In-process: events published per second with 0, 1 and 4 listeners, each listener drained by
//    a consumer task on an event-loop thread while the main thread publishes.
// 2. Through ServeEvents: events per second received by 1 and by 4 WebSocket clients (Beast
//    clients on a thread of their own); the publisher keeps at most `kWindow` events in flight.
// 3. Memory: one client stops reading while events keep coming at a fixed rate; resident memory
//    is sampled every second until the write deadline has cut the client off.
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event/bus.hpp"
#include "handlers/events_stream.hpp"
#include "profile/ping.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Completion token that makes each awaited operation return its error code inside a tuple instead
// of throwing, so the loops below can test `ec` and stop without exceptions.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// How many events the publisher may run ahead. The in-process bench allows this per listener; the
// WebSocket bench counts it against the slowest client.
constexpr long kWindow = 20000;

// Payload of every benchmark event: a fixed id next to the output line, so messages differ only in
// the line's last field.
class OutputPayload final : public event::Payload {
 public:
  explicit OutputPayload(std::string line) : line_(std::move(line)) {}
  // Builds a new JSON object from the fixed id and the stored line on each call.
  boost::json::value ToJson() const override {
    return boost::json::object{{"id", "3f9a7c2e1b"}, {"output", line_}};
  }

 private:
  std::string line_;
};

// A typical OpenVPN output line; the message on the wire is about 150 bytes.
event::Event outputEvent(long i) {
  // The last field cycles through i % 250, so i = 251 ends in ".1"; the line length stays within
  // two characters.
  return {"", "output",
          std::make_shared<OutputPayload>(
              "2024-05-01 12:00:00 UDPv4 link remote: [AF_INET]10.0.0." + std::to_string(i % 250))};
}

// Converts a steady-clock span to floating seconds for rate arithmetic, e.g. 250 ms becomes 0.25.
double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Counts CPU time of the calling thread only, so it must run on the thread being measured;
// Server::CpuSeconds posts it onto the loop thread for that reason.
double threadCpuSeconds() {
  timespec used{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}

// statm reports sizes in pages, resident second. With 4096-byte pages, 3000 pages give 3000 × 4 =
// 12000 KiB. An unreadable file leaves both at 0, giving 0.
long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// With zero listeners no coroutine is spawned and ioc.run() returns at once, so only the cost of
// publishing is timed.
void benchInProcess(long count, int listeners) {
  event::Bus bus;
  asio::io_context ioc;
  std::vector<std::unique_ptr<event::Listener>> all;
  std::atomic<long> received{0};
  for (int i = 0; i < listeners; ++i) {
    all.push_back(std::make_unique<event::Listener>(bus));
    // Called before the consumer thread starts and before the first Publish, so listening has
    // begun before any event exists.
    all.back()->Listen();
    asio::co_spawn(
        ioc,
        [&, listener = all.back().get()]() -> asio::awaitable<void> {
          for (long n = 0; n < count; ++n) {
            // Takes a queued event without suspending and only awaits Receive when the queue is
            // empty, so a backlog drains without one suspension per event.
            auto event = listener->TryReceive();
            if (!event) event = co_await listener->Receive();
            // Relaxed order is enough: the counter only paces the publisher and carries no data.
            received.fetch_add(1, std::memory_order_relaxed);
          }
        },
        asio::detached);
  }
  // run() returns once every consumer coroutine has taken `count` events, which is what the join
  // below waits for.
  std::thread consumers([&] { ioc.run(); });
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    // Keep the queues short, as a live connection would.
    while (listeners > 0 &&
           i * listeners - received.load(std::memory_order_relaxed) > kWindow * listeners) {
      std::this_thread::sleep_for(20us);
    }
    bus.Publish(outputEvent(i));
  }
  // The timing ends when the last listener has taken the last event, not at the last Publish.
  consumers.join();
  const double elapsed = seconds(Clock::now() - start);
  std::printf("in-process, %d listener(s): %.0f events/s published and taken (%ld events)\n",
              listeners, count / elapsed, count);
}

// The acceptor of the service in miniature: read the request, hand it to ServeEvents.
class Server {
 public:
  // Binds to port 0 on loopback so the OS picks a free port, read back by port(). The work guard
  // keeps run() from returning while no handler is pending.
  Server(event::Bus& bus, profile::Ping& ping, handlers::EventsSettings settings)
      : bus_(bus),
        ping_(ping),
        settings_(settings),
        work_(asio::make_work_guard(ioc_)),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "server");
      ioc_.run();
    });
  }
  ~Server() {
    // The close is posted to the loop thread that runs the pending accept. The guard is dropped
    // and the loop stopped, and its thread is joined before any member is destroyed.
    asio::post(ioc_, [this] { acceptor_.close(); });
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  asio::io_context& context() { return ioc_; }
  // CPU time the event loop's thread has used so far.
  double CpuSeconds() {
    // The caller blocks until the loop thread has run the posted lambda; the promise stays on this
    // frame until get() returns that value.
    std::promise<double> result;
    asio::post(ioc_, [&] { result.set_value(threadCpuSeconds()); });
    return result.get_future().get();
  }
  // Counts sessions whose ServeEvents call has returned; it is incremented only on the loop
  // thread.
  std::atomic<int> served{0};

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      // The first accept error ends the loop, such as the abort that closing the acceptor
      // produces.
      auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
      if (ec) co_return;
      // Each connection runs as its own detached coroutine, so a slow client does not hold up
      // accepting the next one.
      asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // Reads exactly one HTTP request, the upgrade request; a read error drops the connection
    // without any response.
    auto [ec, n] = co_await http::async_read(stream, buffer, request, kAsTuple);
    if (ec) co_return;
    co_await handlers::ServeEvents(std::move(stream), std::move(request), bus_, ping_, settings_);
    ++served;
  }

  // Held by reference: the caller's bus and ping must outlive the Server.
  event::Bus& bus_;
  profile::Ping& ping_;
  handlers::EventsSettings settings_;
  // Declared before work_ and acceptor_, which are built from it in the initializer list; member
  // order fixes that order.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Client {
  // Messages read so far, written by the client thread and read by the publishing thread.
  std::atomic<long> received{0};
};

// Connects on loopback, upgrades on "/events", then counts messages until `count`; a connect or
// handshake failure returns with nothing received.
asio::awaitable<void> runClient(unsigned short port, Client& client, long count) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kAsTuple);
  if (cec) co_return;
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/events", kAsTuple);
  if (hec) co_return;
  beast::flat_buffer buffer;
  while (client.received.load() < count) {
    auto [ec, n] = co_await ws.async_read(buffer, kAsTuple);
    if (ec) break;
    // Each message is dropped after reading, so the buffer does not grow; its content is never
    // parsed.
    buffer.consume(n);
    client.received.fetch_add(1, std::memory_order_relaxed);
  }
}

// Connects, then reads nothing: pings and events pile up in the socket buffers and the queue.
asio::awaitable<void> stalledClient(unsigned short port, Clock::duration hold) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kAsTuple);
  if (cec) co_return;
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/events", kAsTuple);
  if (hec) co_return;
  // The timer only keeps the stream alive for `hold`; when the coroutine ends, the stream is
  // destroyed and the connection closes.
  asio::steady_timer timer(co_await asio::this_coro::executor, hold);
  co_await timer.async_wait(kAsTuple);
}

// `onLoop` chooses whether events are published by a task on the server's loop or by the main
// thread.
void benchWebSocket(long count, int clients, bool onLoop) {
  event::Bus bus;
  profile::Ping ping;
  Server server(bus, ping, {});
  asio::io_context clientContext;
  // unique_ptr keeps each Client at a fixed address, since runClient holds a reference while `all`
  // still grows.
  std::vector<std::unique_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) {
    all.push_back(std::make_unique<Client>());
    asio::co_spawn(clientContext, runClient(server.port(), *all.back(), count), asio::detached);
  }
  double clientCpu = 0;
  std::thread clientThread([&] {
    pthread_setname_np(pthread_self(), "clients");
    clientContext.run();
    // Read on the client thread after run() returned, so it covers every client's whole run.
    clientCpu = threadCpuSeconds();
  });
  while (bus.ListenerCount() < static_cast<std::size_t>(clients)) std::this_thread::sleep_for(1ms);
  const double serverCpuBefore = server.CpuSeconds();
  auto slowest = [&] {
    // Starts at `count`, so the result never exceeds it.
    long least = count;
    for (const auto& c : all) least = std::min(least, c->received.load(std::memory_order_relaxed));
    return least;
  };
  const auto start = Clock::now();
  if (onLoop) {
    // As the service's own publishers do: a task on the connections' event loop, giving the
    // loop a turn after every batch.
    std::atomic<bool> done{false};
    asio::co_spawn(
        server.context(),
        [&]() -> asio::awaitable<void> {
          for (long i = 0; i < count;) {
            // When ahead by more than kWindow, the task yields a turn to the loop instead of
            // sleeping; sleeping would block the connections' writes on the same thread.
            if (i - slowest() > kWindow) {
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
              continue;
            }
            // Publishes batches of 64, e.g. events 0–63 when i = 0, then posts itself so the
            // writes queued for the clients can run.
            for (long end = std::min(count, i + 64); i < end; ++i) bus.Publish(outputEvent(i));
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          }
          // Set on the loop thread and polled by the main thread, hence the atomic.
          done = true;
        },
        asio::detached);
    while (!done) std::this_thread::sleep_for(1ms);
  } else {
    for (long i = 0; i < count; ++i) {
      while (i - slowest() > kWindow) std::this_thread::sleep_for(20us);
      bus.Publish(outputEvent(i));
    }
  }
  while (slowest() < count) std::this_thread::sleep_for(1ms);
  const double elapsed = seconds(Clock::now() - start);
  // Difference of two samples taken on the loop thread, so it is the loop's CPU time over the run.
  const double serverCpu = server.CpuSeconds() - serverCpuBefore;
  clientThread.join();
  std::printf(
      "WebSocket, %d client(s), publisher %s: %.0f events/s received by every client; CPU per "
      "event: server thread %.2f us, client thread %.2f us\n",
      clients, onLoop ? "on the event loop" : "on another thread", count / elapsed,
      serverCpu / count * 1e6, clientCpu / count * 1e6);
}

// A client that has stopped reading while events arrive at `rate` per second.
void benchStalledClient(long rate, std::chrono::seconds duration) {
  event::Bus bus;
  profile::Ping ping;
  Server server(bus, ping, {});
  asio::io_context clientContext;
  // The client holds one second past the publishing phase, so it is still connected when the last
  // sample is taken.
  asio::co_spawn(clientContext, stalledClient(server.port(), duration + 1s), asio::detached);
  std::thread clientThread([&] { clientContext.run(); });
  while (bus.ListenerCount() < 1) std::this_thread::sleep_for(1ms);
  std::printf("stalled client, %ld events/s, write deadline 10 s:\n", rate);
  std::printf("  before: %ld KiB resident\n", residentKiB());
  const auto start = Clock::now();
  long published = 0;
  // Runs one iteration per second of `duration` and prints one sample at the end of each.
  for (auto second = 1s; second <= duration; ++second) {
    while (Clock::now() < start + second) {
      // Publishes up to the number due at this moment, so sleep overshoot does not lower the rate:
      // at 1.5 s and 20000/s, due is 30000.
      const long due = static_cast<long>(seconds(Clock::now() - start) * rate);
      while (published < due) bus.Publish(outputEvent(published++));
      std::this_thread::sleep_for(1ms);
    }
    std::printf("  %2lds: %ld KiB resident, %zu listener(s), %ld published\n",
                static_cast<long>(second.count()), residentKiB(), bus.ListenerCount(), published);
  }
  // Returns once the stalled client's timer has run out and its coroutine ended.
  clientThread.join();
}

// Reference: a plain Beast server writing one fixed message after another to one client.
void benchBare(long count) {
  asio::io_context serverContext;
  tcp::acceptor acceptor(serverContext, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Built once and sent as is, so no per-message serialization enters this reference figure.
  const std::string message = outputEvent(1).Json() + "\n";
  asio::co_spawn(
      serverContext,
      [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
        websocket::stream<beast::tcp_stream> ws(std::move(socket));
        co_await ws.async_accept(asio::use_awaitable);
        // Each write waits for the previous one, as a Beast stream allows only one write in
        // flight.
        for (long i = 0; i < count; ++i) co_await ws.async_write(asio::buffer(message), kAsTuple);
      },
      asio::detached);
  double serverCpu = 0;
  std::thread serverThread([&] {
    serverContext.run();
    serverCpu = threadCpuSeconds();
  });
  asio::io_context clientContext;
  Client client;
  const auto start = Clock::now();
  // The client runs on the main thread; the elapsed time includes connecting and the handshake.
  asio::co_spawn(clientContext, runClient(acceptor.local_endpoint().port(), client, count),
                 asio::detached);
  clientContext.run();
  const double elapsed = seconds(Clock::now() - start);
  const double clientCpu = threadCpuSeconds();
  serverThread.join();
  std::printf(
      "bare Beast push, 1 client: %.0f messages/s; CPU per message: server thread %.2f us, "
      "client thread %.2f us\n",
      count / elapsed, serverCpu / count * 1e6, clientCpu / count * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric first argument makes std::stol throw, which ends the program.
  const long count = argc > 1 ? std::stol(argv[1]) : 400000;
  const std::string part = argc > 2 ? argv[2] : "all";
  if (part == "all" || part == "bare") benchBare(count);
  if (part == "all" || part == "inprocess") {
    for (int listeners : {0, 1, 4}) benchInProcess(count, listeners);
  }
  if (part == "all" || part == "ws") {
    for (bool onLoop : {true, false}) {
      benchWebSocket(count, 1, onLoop);
      benchWebSocket(count, 4, onLoop);
    }
  }
  // Run only when named; "all" does not include it.
  if (part == "ws1") benchWebSocket(count, 1, true);
  // Fixed at 20000 events/s for 14 s, whatever `count` is.
  if (part == "all" || part == "stalled") benchStalledClient(20000, 14s);
  return 0;
}
