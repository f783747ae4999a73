// The one JSON writer of the service. Output is compact; besides standard JSON escaping,
// '<', '>', '&', U+2028 and U+2029 are written as \u escapes and every byte that is not part of
// valid UTF-8 as \ufffd, so the text is safe to embed anywhere and always valid UTF-8.
// Members are written in the order the object holds them: callers that need byte order of keys
// (listings) insert them sorted.
#pragma once

#include <boost/json/value.hpp>
#include <string>

namespace json {

// The JSON text of `value`, without a trailing line feed.
std::string Write(const boost::json::value& value);

// Appends the JSON text of `value` to `out`.
void AppendTo(std::string& out, const boost::json::value& value);

}  // namespace json
