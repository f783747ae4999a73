#include "json/writer.hpp"

#include "json/utf8.hpp"

#include <boost/json/serialize.hpp>
#include <cstdint>
#include <string_view>

namespace json {
namespace {

constexpr std::string_view kReplacement = "\\ufffd";

// The serializer's compact output already escapes quotes, backslashes and control characters;
// the characters handled here occur only inside strings, so one pass over the bytes suffices.
void escapeExtra(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        ++i;
        continue;
      case '>':
        out += "\\u003e";
        ++i;
        continue;
      case '&':
        out += "\\u0026";
        ++i;
        continue;
      default:
        break;
    }
    const std::size_t len = ValidSequenceLength(text, i);
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (len == 3 && static_cast<std::uint8_t>(text[i]) == 0xE2 &&
        static_cast<std::uint8_t>(text[i + 1]) == 0x80) {
      const auto b2 = static_cast<std::uint8_t>(text[i + 2]);
      if (b2 == 0xA8 || b2 == 0xA9) {
        out += b2 == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        continue;
      }
    }
    out.append(text.data() + i, len);
    i += len;
  }
}

}  // namespace

void AppendTo(std::string& out, const boost::json::value& value) {
  escapeExtra(out, boost::json::serialize(value));
}

std::string Write(const boost::json::value& value) {
  std::string out;
  AppendTo(out, value);
  return out;
}

}  // namespace json
