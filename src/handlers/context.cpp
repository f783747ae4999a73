/*
 * Fills a Context's response for each kind of answer and looks up request headers. Each answer
 * method sets status, content type and body whole and marks the response written.
 */
#include "handlers/context.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include "json/writer.hpp"

namespace handlers {

namespace {
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kJsonType = "application/json; charset=utf-8";
}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Linear scan in header order, so the earliest of any duplicate headers wins.
    if (boost::algorithm::iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

void Context::EmptyText(unsigned status) {
  response_.status = status;
  response_.content_type = kTextType;
  response_.body.clear();
  // No method checks whether an answer was set already: the last call wins.
  response_.written = true;
}

void Context::Json(unsigned status, const boost::json::value& value) {
  std::string text = json::Write(value);
  JsonText(status, std::move(text));
}

void Context::JsonText(unsigned status, std::string text) {
  response_.status = status;
  response_.content_type = kJsonType;
  response_.body = std::move(text);
  response_.body += '\n';
  response_.written = true;
}

void Context::StatusOnly(unsigned status) {
  response_.status = status;
  response_.content_type.reset();
  response_.body.clear();
  response_.written = true;
}

void Context::NoRoute() {
  response_.status = 404;
  response_.content_type = kTextType;
  response_.body = "404 page not found";
  response_.written = true;
}

void Context::AbortWithError(unsigned status, errors::Error error) {
  // The answer is StatusOnly's, so it has no body and no Content-Type. Errors accumulate across
  // calls.
  StatusOnly(status);
  aborted_ = true;
  errors_.push_back(std::move(error));
}

}  // namespace handlers
