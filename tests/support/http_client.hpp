// A small blocking HTTP/1.1 client for tests, bounded in time by socket time-outs.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> Header(const std::string& name) const;  // case-insensitive, first
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sends one request on a fresh connection to 127.0.0.1:port and reads the answer.
// Throws std::runtime_error when the connection or the answer fails (including time-out).
HttpAnswer Http(unsigned short port, const HttpCall& call,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends raw bytes and returns everything the server sends until it closes or the time-out passes.
std::string RawExchange(unsigned short port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Whether something accepts connections on 127.0.0.1:port.
bool PortOpen(unsigned short port);

}  // namespace testing_support
