// The events WebSocket: every event published on the bus goes to each connected UI as one text
// message, kept alive with pings; the UI's "awake" messages stamp the bus's LastAwake.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>

#include "errors/error.hpp"
#include "event/bus.hpp"
#include "profile/ping.hpp"

namespace handlers {

// The connection's clock; tests shorten these through the settings.
struct EventsSettings {
  using Duration = std::chrono::steady_clock::duration;
  // The 101 answer (or the refusal) must be written within this time.
  Duration handshakeTimeout = std::chrono::seconds(30);
  // The client is cut off when no pong came for this long (counted from the upgrade at first).
  // Only pongs move it; other messages do not.
  Duration readDeadline = std::chrono::seconds(40);
  // A ping with an empty payload goes out this long after the upgrade and then at this period.
  Duration pingPeriod = std::chrono::seconds(30);
  // Each event message and each ping must be written within this time.
  Duration writeDeadline = std::chrono::seconds(10);
};

// Serves one GET /events request whose access check has passed; `stream` carries the request's
// connection and is taken over.
//
// A request that is not a WebSocket handshake (no Sec-WebSocket-Version token "13", no Connection
// token "upgrade", no Upgrade token "websocket", or an empty Sec-WebSocket-Key) is answered 400
// with the text "Bad Request\n" and the header Sec-Websocket-Version: 13, the connection is
// closed, and the fault is returned. A handshake that fails later (the WebSocket layer refuses
// it, e.g. for a missing Host header, or the answer cannot be written) is returned the same way;
// the client has then received the layer's own refusal or sees the connection close. Either way
// the answer has been sent: the caller attaches a returned fault to the request for the error
// log only.
//
// After the upgrade, each event of a Listener of `bus` goes out as one text message (its JSON
// and a line feed) in frames of at most 1024 payload bytes; an empty ping follows every ping
// period and, once handed to the socket, stamps `ping`. The message "awake" (exactly those five
// bytes, text or binary) stamps bus.LastAwake(); every other message is read and ignored. The
// connection ends silently when a socket write fails or outlasts the write deadline, when the
// read deadline passes, or when the client closes; then null is returned.
//
// The calling task and the stream must share an executor that never runs two handlers at once
// (one thread running the io_context, or a strand); only the bus is reached from other threads.
boost::asio::awaitable<errors::Error> ServeEvents(
    boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::string_body> request, event::Bus& bus,
    profile::Ping& ping, EventsSettings settings = {});

}  // namespace handlers
