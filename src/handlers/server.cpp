/*
 * Runs the HTTP/1.1 side of the service: Listen opens the listening socket, and Serve accepts
 * connections and spawns one session coroutine per connection on the executor. A session reads
 * requests one at a time with Beast. It answers parser refusals and malformed paths itself, and
 * answers redirects found by Pipeline::Find directly. Otherwise it converts the request to a
 * Request, runs the pipeline and writes the Context's response back. Sessions share only the
 * Pipeline, held by reference from Server::Impl, and a copy of the limits, so the Pipeline must
 * outlive every session.
 */
#include "handlers/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <chrono>

#include "handlers/native.hpp"

namespace handlers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Completion token that hands back (error_code, result) tuples instead of throwing, so every await
// below checks its own error and decides whether to answer, retry or end the connection.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

using HttpResponse = http::response<http::string_body>;

// Builds a complete plain-text answer that also asks the client to close; each caller ends the
// connection right after writing it.
HttpResponse plainAnswer(unsigned status, unsigned version, std::string body) {
  HttpResponse res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

// Copies the parsed request into the pipeline's Request: the method, the path from the parsed
// target, the query exactly as sent, and every header field in arrival order with duplicates kept
// as separate pairs. The body is moved out of `native`, so it must not be read from `native`
// afterwards.
Request toRequest(HttpRequest& native, const boost::urls::url_view& target,
                  std::string_view raw_query) {
  Request request;
  request.method = std::string(native.method_string());
  request.path = target.path();
  request.query = std::string(raw_query);
  for (const auto& field : native) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(native.body());
  return request;
}

// Content type is set only when the Context set one; each extra header then goes through set(), so
// a later header of the same name replaces an earlier one, the content type included.
// prepare_payload fills in Content-Length from the body.
HttpResponse toResponse(const Context& context, unsigned version, bool keep_alive) {
  const Response& answer = context.response();
  HttpResponse res{static_cast<http::status>(answer.status), version};
  if (answer.content_type) res.set(http::field::content_type, *answer.content_type);
  for (const auto& [name, value] : answer.headers) res.set(name, value);
  res.body() = answer.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// The answer to a request the parser refused; the connection is closed after it.
HttpResponse refusal(const beast::error_code& ec) {
  // No version was parsed yet, so these answers use HTTP/1.1 (11). Too large a body gives 413, too
  // large a header 431, any other parse error 400.
  if (ec == http::error::body_limit) return plainAnswer(413, 11, "413 Request Entity Too Large");
  if (ec == http::error::header_limit) {
    return plainAnswer(431, 11, "431 Request Header Fields Too Large");
  }
  return plainAnswer(400, 11, "400 Bad Request");
}

// A request the parser refused, as opposed to a connection that ended or broke.
bool isParseError(const beast::error_code& ec) {
  // Beast reports a clean close (end_of_stream) and a message cut off by the peer
  // (partial_message) in the same category as real parse errors. Those two mean the connection
  // ended and get no answer; errors of other categories, such as socket errors, are not parse
  // errors either.
  const beast::error_code end_of_stream = http::error::end_of_stream;
  return ec.category() == end_of_stream.category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// Serves one connection until it closes, fails, declines keep-alive or is hijacked. The stream
// lives in the coroutine frame; `pipeline` is a reference that must stay valid while the session
// runs.
asio::awaitable<void> session(beast::tcp_stream stream, const Pipeline& pipeline,
                              ServerLimits limits) {
  // The buffer lives across requests because a read may pull in bytes of the next pipelined
  // request; a fresh buffer per request would lose them.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles a single message, so a new one with the limits applied is made for
    // each request on the connection.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    (void)read_n;
    // Any read failure ends the session; only a request the parser refused gets an answer before
    // closing.
    if (read_ec) {
      if (isParseError(read_ec)) {
        auto answer = refusal(read_ec);
        co_await http::async_write(stream, answer, kUseTuple);
      }
      break;
    }

    HttpRequest native = parser.release();
    const unsigned version = native.version();
    const bool keep_alive = native.keep_alive();
    // Only the path must be well-formed here; the query is kept as sent, and a malformed one is
    // the business of the handler that reads it.
    const std::string_view full_target = native.target();
    // Splits at the first '?': for "/a/b?x=1&y" the path "/a/b" is checked and raw_query is
    // "x=1&y". For "/a?" raw_query is empty, but `question` still records that a query was
    // present.
    const auto question = full_target.find('?');
    const auto target = boost::urls::parse_origin_form(full_target.substr(0, question));
    const std::string_view raw_query =
        question == std::string_view::npos ? std::string_view() : full_target.substr(question + 1);
    if (!target) {
      auto answer = plainAnswer(400, version, "400 Bad Request");
      co_await http::async_write(stream, answer, kUseTuple);
      break;
    }

    const std::string method(native.method_string());
    const auto match = pipeline.Find(method, target->path());
    // A non-empty redirect from Find is answered here without running the pipeline, and the query
    // is carried over: redirect "/x/" for "/x?y=1" gives Location "/x/?y=1".
    if (!match.redirect.empty()) {
      HttpResponse res{static_cast<http::status>(match.redirect_status), version};
      std::string location = match.redirect;
      if (question != std::string_view::npos) location += "?" + std::string(raw_query);
      res.set(http::field::location, location);
      res.keep_alive(keep_alive);
      res.prepare_payload();
      auto [ec, n] = co_await http::async_write(stream, res, kUseTuple);
      // A failed write, or a request that did not ask for keep-alive, ends the session; otherwise
      // the loop reads the next request.
      if (ec || !keep_alive) break;
      continue;
    }

    // `exchange` refers to `stream` and `native`, so both must stay alive while the pipeline runs,
    // which they do as locals of this frame.
    NativeExchange exchange{stream, native};
    Context context(toRequest(native, *target, raw_query), &exchange);
    co_await pipeline.Run(context, match.handler);
    // A hijacked context has taken the connection over: the session returns at once, writing
    // nothing and skipping the shutdown below.
    if (context.hijacked()) co_return;

    auto res = toResponse(context, version, keep_alive);
    auto [write_ec, write_n] = co_await http::async_write(stream, res, kUseTuple);
    if (write_ec || !keep_alive) break;
  }
  // Shuts down only the sending side, so the client sees end of stream after the last answer. The
  // error is ignored because the peer may already be gone; the socket closes when the frame
  // destroys the stream.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Accept failures that come and go (no descriptors, no buffers): wait and accept again.
bool isTemporary(const boost::system::error_code& ec) {
  // These errors concern resources or a single pending connection, not the listening socket, so
  // Serve retries them; any other error ends Serve.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

}  // namespace

// Server state: the executor that sessions and backoff timers run on, the acceptor, the caller's
// Pipeline by reference, the limits copied into each session, and the "address:port" text used in
// error messages.
struct Server::Impl {
  Impl(asio::any_io_executor ex, const Pipeline& p, ServerLimits l)
      : executor(std::move(ex)), acceptor(executor), pipeline(p), limits(l) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  const Pipeline& pipeline;
  ServerLimits limits;
  std::string address_text;
};

Server::Server(asio::any_io_executor executor, const Pipeline& pipeline, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(executor), pipeline, limits)) {}

Server::~Server() = default;

// Opens, binds and listens, returning the first failure as text prefixed "listen tcp
// address:port"; a null Error means success. make_address does no name lookup, so the address must
// be a literal IP.
errors::Error Server::Listen(const std::string& address, unsigned short port) {
  impl_->address_text = address + ":" + std::to_string(port);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  const std::string op = "listen tcp " + impl_->address_text;
  if (ec) return errors::FromText(op + ": " + ec.message());
  const tcp::endpoint endpoint(ip, port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return errors::FromText(op + ": socket: " + ec.message());
  // reuse_address lets a restarted service bind a port that still has connections in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return errors::FromText(op + ": bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::FromText(op + ": listen: " + ec.message());
  return nullptr;
}

// With the error_code form, local_endpoint on an unopened acceptor yields a default endpoint
// instead of throwing, so this gives 0 before Listen has succeeded.
unsigned short Server::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

asio::awaitable<errors::Error> Server::Serve() {
  auto& acceptor = impl_->acceptor;
  // Backoff after temporary accept failures starts at 5 ms and doubles per consecutive failure up
  // to 1000 ms (5, 10, 20, ... 640, 1000). It returns to 5 ms after any successful accept.
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) {
      if (!isTemporary(ec)) {
        co_return errors::FromText("accept tcp " + impl_->address_text + ": " + ec.message());
      }
      asio::steady_timer pause(impl_->executor, backoff);
      co_await pause.async_wait(kUseTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    // Each session runs detached on the executor and Serve does not wait for it, so a slow client
    // never delays accepting.
    asio::co_spawn(impl_->executor,
                   session(beast::tcp_stream(std::move(socket)), impl_->pipeline, impl_->limits),
                   [](std::exception_ptr failure) {
                     // Handlers' failures are contained by the pipeline; anything else is a
                     // fault of the service itself and must not pass silently.
                     if (failure) std::rethrow_exception(failure);
                   });
  }
}

}  // namespace handlers
