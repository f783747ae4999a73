// The request pipeline and the HTTP server, in-process on a free port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "handlers/pipeline.hpp"
#include "handlers/server.hpp"
#include "handlers/stages.hpp"
#include "support/http_client.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"

namespace {

using testing_support::Count;

using testing_support::Http;
using testing_support::HttpCall;

// The key the Auth stage is built with. The access cases vary its case, its length and how many
// times it is sent.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

class PipelineTest : public ::testing::Test {
 protected:
  // Auth is added first, so a bad key is refused before any handler runs, then Recovery and
  // Errors. The server listens on port 0 so the system picks a free port, which is read back
  // through port(). io_ then runs on its own thread until TearDown stops it.
  void SetUp() override {
    pipeline_.Use(handlers::Auth(kKey));
    pipeline_.Use(handlers::Recovery());
    pipeline_.Use(handlers::Errors());
    pipeline_.Route("GET", "/ping", [](handlers::Context& c) -> boost::asio::awaitable<void> {
      c.EmptyText(200);
      co_return;
    });
    pipeline_.Route("POST", "/echo", [](handlers::Context& c) -> boost::asio::awaitable<void> {
      // Answers with the body's byte count as a quoted JSON string, letting the size test check
      // that the whole body arrived.
      c.JsonText(200, "\"" + std::to_string(c.request().body.size()) + "\"");
      co_return;
    });
    // Attaches two errors in a row. The test expects each to be logged once, in order, and an
    // empty 500 to be sent.
    pipeline_.Route("GET", "/attach", [](handlers::Context& c) -> boost::asio::awaitable<void> {
      c.AbortWithError(500, errors::FromText("first attached"));
      c.AbortWithError(500, errors::FromText("second attached"));
      co_return;
    });
    // Attaches an error and then raises. The test expects only the panic to be logged, not the
    // attached error.
    pipeline_.Route("GET", "/raise", [](handlers::Context& c) -> boost::asio::awaitable<void> {
      c.AbortWithError(500, errors::FromText("attached before raise"));
      errors::Raise(errors::FromText("raised text"));
      co_return;
    });
    pipeline_.Route("GET", "/throw", [](handlers::Context&) -> boost::asio::awaitable<void> {
      throw std::runtime_error("plain exception");
      co_return;
    });
    // An 8 KiB header limit and a 1 MiB body limit. The oversized-request test crosses them with a
    // 9000-byte header and a declared 2000000-byte body.
    server_ = std::make_unique<handlers::Server>(io_.get_executor(), pipeline_,
                                                 handlers::ServerLimits{8 * 1024, 1024 * 1024});
    // An ASSERT in SetUp ends the test before any request is sent if listening fails.
    ASSERT_EQ(server_->Listen("127.0.0.1", 0), nullptr);
    port_ = server_->port();
    // The completion handler ignores both the exception and the error that Serve ends with.
    boost::asio::co_spawn(io_, server_->Serve(), [](std::exception_ptr, errors::Error) {});
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping io_ makes the thread's run() return, so join does not wait forever.
  void TearDown() override {
    io_.stop();
    thread_.join();
  }

  // Sends the key by default. Pass an empty list to send no headers at all.
  testing_support::HttpAnswer Get(const std::string& target,
                                  std::vector<std::pair<std::string, std::string>> headers = {
                                      {"Auth-Key", kKey}}) {
    HttpCall call;
    call.target = target;
    call.headers = std::move(headers);
    return Http(port_, call);
  }

  // The concurrency hint of 1 matches the single thread_ that runs the context.
  boost::asio::io_context io_{1};
  handlers::Pipeline pipeline_;
  std::unique_ptr<handlers::Server> server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST_F(PipelineTest, AccessCheck) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // A refused request gets 401 with no body and no Content-Type. An Origin or Referer header
  // refuses even the right key, an empty Origin is treated as absent, and with two Auth-Key
  // headers only the first is compared.
  const std::vector<Case> cases = {
      {"right key", {{"Auth-Key", kKey}}, 200},
      {"header name case does not matter", {{"auth-key", kKey}}, 200},
      {"no key", {}, 401},
      {"empty key", {{"Auth-Key", ""}}, 401},
      {"wrong key", {{"Auth-Key", "0123456789abcdef0123456789abcdeF"}}, 401},
      {"key prefix", {{"Auth-Key", "0123456789abcdef"}}, 401},
      {"origin", {{"Auth-Key", kKey}, {"Origin", "http://evil.example"}}, 401},
      {"referer", {{"Auth-Key", kKey}, {"Referer", "http://evil.example/"}}, 401},
      {"empty origin counts as absent", {{"Auth-Key", kKey}, {"Origin", ""}}, 200},
      {"first of two keys counts", {{"Auth-Key", "wrong"}, {"Auth-Key", kKey}}, 401},
  };
  for (const auto& c : cases) {
    const auto answer = Get("/ping", c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(answer.body, "") << c.name;
      EXPECT_FALSE(answer.Header("Content-Type")) << c.name;
    } else {
      EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
  // Without the key, unrouted paths are refused as well.
  EXPECT_EQ(Get("/nowhere", {}).status, 401);
}

TEST_F(PipelineTest, RoutingRedirectsAndNoRoute) {
  const auto missing = Get("/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");

  // No key is sent, yet a 301 comes back, so the trailing-slash redirect is answered before the
  // key check. The query string is kept in Location.
  const auto redirect = Get("/ping/?x=1", {});
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/ping?x=1");

  HttpCall post;
  post.method = "POST";
  post.target = "/echo/";
  // A POST gets 307 rather than 301 for the same trailing-slash case.
  const auto temporary = Http(port_, post);
  EXPECT_EQ(temporary.status, 307);
  EXPECT_EQ(temporary.Header("Location"), "/echo");

  // Routes match on method as well as path, so other methods on /ping get 404, not 405.
  for (const std::string method : {"HEAD", "PUT", "DELETE"}) {
    HttpCall call;
    call.method = method;
    call.target = "/ping";
    call.headers = {{"Auth-Key", kKey}};
    EXPECT_EQ(Http(port_, call).status, 404) << method;
  }
  // Only the path routes; the query plays no part.
  EXPECT_EQ(Get("/ping?Id=1").status, 200);
}

TEST_F(PipelineTest, AttachedErrorsAreLoggedInOrder) {
  // Captures standard error while this object lives, which is where the test expects the handler
  // log to appear.
  testing_support::StderrCapture capture;
  const auto answer = Get("/attach");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  const std::string log = capture.Text();
  EXPECT_EQ(Count(log, "handlers: Handler error"), 2u) << log;
  const auto first = log.find("first attached");
  const auto second = log.find("second attached");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
}

TEST_F(PipelineTest, RaisedFailuresAreContained) {
  testing_support::StderrCapture capture;
  // Attached first, then raised: the attached answer stands and only the panic is logged.
  const auto raised = Get("/raise");
  EXPECT_EQ(raised.status, 500);
  // A std::runtime_error thrown directly, not raised through errors::Raise, is also turned into an
  // empty 500 and logged as a panic.
  const auto thrown = Get("/throw");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "");
  // The server keeps serving.
  EXPECT_EQ(Get("/ping").status, 200);
  const std::string log = capture.Text();
  EXPECT_EQ(Count(log, "handlers: Handler panic"), 2u) << log;
  // A count of zero confirms that the error attached before the raise is not logged alongside the
  // panic.
  EXPECT_EQ(Count(log, "handlers: Handler error"), 0u) << log;
  EXPECT_NE(log.find("raised text"), std::string::npos) << log;
  EXPECT_NE(log.find("plain exception"), std::string::npos) << log;
  EXPECT_NE(log.find("ORIGINAL STACK TRACE:"), std::string::npos) << log;
}

TEST_F(PipelineTest, MalformedAndOversizedRequests) {
  using testing_support::RawExchange;
  // RawExchange sends the bytes unchanged and returns the raw response, so the status line can be
  // checked for requests an ordinary client would not build.
  EXPECT_TRUE(RawExchange(port_, "GARBAGE\r\n\r\n").starts_with("HTTP/1.1 400")) << "garbage";
  const std::string big_header =
      "GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n";
  EXPECT_TRUE(RawExchange(port_, big_header).starts_with("HTTP/1.1 431"));
  // Only three body bytes follow the too-large Content-Length, so the 413 has to be decided from
  // the header alone.
  const std::string big_body = std::string("POST /echo HTTP/1.1\r\nHost: x\r\nAuth-Key: ") + kKey +
                               "\r\nContent-Length: 2000000\r\n\r\nabc";
  EXPECT_TRUE(RawExchange(port_, big_body).starts_with("HTTP/1.1 413"));
  // Within the limit the whole body arrives.
  HttpCall post;
  post.method = "POST";
  post.target = "/echo";
  post.headers = {{"Auth-Key", kKey}};
  post.body = std::string(100000, 'x');
  // The expected body ends in a newline although the handler's text has none.
  EXPECT_EQ(Http(port_, post).body, "\"100000\"\n");
}

// Five full requests must succeed while this socket holds an unfinished header open, showing that
// one slow connection does not block the others.
TEST_F(PipelineTest, StalledClientDoesNotHoldUpOthers) {
  // A half request that never completes.
  const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string half = "GET /ping HTTP/1.1\r\nHost: x\r\nAuth-";
  // The cast matches send's ssize_t result, so the comparison is not between signed and unsigned
  // values.
  ASSERT_EQ(::send(stalled, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get("/ping").status, 200);
  ::close(stalled);
}

TEST_F(PipelineTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Two pipelined requests go out in one write. The second asks for Connection: close, so the
  // stream ends after the 404 and RawExchange can return.
  const std::string two = std::string("GET /ping HTTP/1.1\r\nHost: x\r\nAuth-Key: ") + kKey +
                          "\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: x\r\nAuth-Key: " + kKey +
                          "\r\nConnection: close\r\n\r\n";
  const std::string out = testing_support::RawExchange(port_, two);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out;
  EXPECT_NE(out.find("HTTP/1.1 404"), std::string::npos) << out;
  EXPECT_NE(out.find("404 page not found"), std::string::npos) << out;
}

}  // namespace
