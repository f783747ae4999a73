#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Splits the milliseconds into the two timeval fields, so 1500 ms becomes 1 s and 500000 µs.
void setTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Throws instead of returning -1. SOCK_CLOEXEC keeps the socket out of processes that tests spawn.
// On a failed connect the descriptor is closed before the throw, so nothing is left open.
int connectTo(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

}  // namespace

// Linear scan: the first header whose name matches regardless of case wins, and nullopt means
// there was none.
std::optional<std::string> HttpAnswer::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (boost::algorithm::iequals(key, name)) return value;
  }
  return std::nullopt;
}

HttpAnswer Http(unsigned short port, const HttpCall& call, std::chrono::milliseconds timeout) {
  // Asynchronous with a deadline: blocking socket calls with time-outs are cut short by signals
  // (children of an in-process service end while a test waits).
  asio::io_context io;
  beast::tcp_stream stream(io);
  // connectTo has already connected the socket, blocking; the stream only takes over the
  // descriptor.
  stream.socket().assign(asio::ip::tcp::v4(), connectTo(port));
  stream.expires_after(timeout);

  // 11 is HTTP/1.1.
  http::request<http::string_body> req{http::string_to_verb(call.method), call.target, 11};
  // A method Beast does not know, such as a made-up verb, is sent exactly as written.
  if (req.method() == http::verb::unknown) req.method_string(call.method);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : call.headers) req.insert(name, value);
  req.body() = call.body;
  // prepare_payload sets Content-Length. POST and DELETE get one even with an empty body (0),
  // while a bodiless GET gets none.
  if (!call.body.empty() || call.method == "POST" || call.method == "DELETE") req.prepare_payload();

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A HEAD answer has no body, so the parser must not wait for one.
  parser.skip(call.method == "HEAD");
  parser.body_limit(64 * 1024 * 1024);
  // would_block means not finished. If io.run returns without either handler running, the check
  // below still throws.
  beast::error_code result = asio::error::would_block;
  // The read is started from the write handler, so it begins only after the whole request went
  // out.
  http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_read(stream, buffer, parser,
                     [&](beast::error_code read_ec, std::size_t) { result = read_ec; });
  });
  io.run();
  // Any error ends here, including the deadline expiring, which Beast reports through the pending
  // handler.
  if (result) throw std::runtime_error("HTTP exchange failed: " + result.message());
  const auto& res = parser.get();
  HttpAnswer answer;
  answer.status = static_cast<int>(res.result_int());
  // Header order and repeated names are kept as received.
  for (const auto& field : res) {
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  answer.body = res.body();
  return answer;
}

std::string RawExchange(unsigned short port, const std::string& bytes,
                        std::chrono::milliseconds timeout) {
  // The loop handles partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of
  // SIGPIPE. Any error stops sending without a report.
  const int fd = connectTo(port);
  setTimeouts(fd, timeout);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char buffer[4096];
  // Reads until the peer closes (0), the receive time-out fires, or another error occurs; whatever
  // arrived so far is returned.
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// True only if a connection is accepted; the connection is closed at once.
bool PortOpen(unsigned short port) {
  try {
    ::close(connectTo(port));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace testing_support
