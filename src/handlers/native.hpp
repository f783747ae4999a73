// Beast's view of one exchange, for handlers that take the connection over (the events stream).
// Include only where Beast is needed anyway.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace handlers {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct NativeExchange {
  boost::beast::tcp_stream& stream;
  HttpRequest& request;
};

}  // namespace handlers
