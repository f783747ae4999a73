// One HTTP exchange as the pipeline stages and handlers see it: the request's parts, the answer
// being built, and the errors handlers attached. Free of HTTP-library types so that endpoint
// sources stay cheap to compile; the server fills it and writes the answer out.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"

namespace handlers {

// Beast's request and connection, for the one handler that takes the connection over (events).
struct NativeExchange;

struct Request {
  std::string method;
  std::string path;   // decoded path, without the query
  std::string query;  // raw query text after '?', without the '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header `name` (matched without regard to case), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::optional<std::string> content_type;  // none: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool written = false;  // a handler or stage has set the answer; later stages keep it
};

class Context {
 public:
  explicit Context(Request request, NativeExchange* native = nullptr)
      : request_(std::move(request)), native_(native) {}

  const Request& request() const { return request_; }
  Response& response() { return response_; }
  const Response& response() const { return response_; }

  // Kinds of answer.
  void EmptyText(unsigned status);
  // The JSON text of `value` followed by one line feed.
  void Json(unsigned status, const boost::json::value& value);
  // A body that is already JSON text (a line feed is appended).
  void JsonText(unsigned status, std::string text);
  void StatusOnly(unsigned status);
  void NoRoute();
  // Answers `status` with an empty body at once and keeps `error` for the errors stage.
  void AbortWithError(unsigned status, errors::Error error);

  const std::vector<errors::Error>& errors() const { return errors_; }
  bool aborted() const { return aborted_; }

  NativeExchange* native() const { return native_; }
  // True once a handler took the connection over; the server then writes nothing.
  bool hijacked() const { return hijacked_; }
  void MarkHijacked() { hijacked_ = true; }

 private:
  Request request_;
  Response response_;
  std::vector<errors::Error> errors_;
  bool aborted_ = false;
  bool hijacked_ = false;
  NativeExchange* native_;
};

}  // namespace handlers
