/*
 * Parses HTML form data into FormValues maps, appending, so a repeated name keeps every value in
 * the order seen. URL-encoded text is split on '&' and '=' and unescaped pair by pair. Multipart
 * bodies are walked delimiter by delimiter, and each part's Content-Disposition is read through
 * headerParameter, which ContentTypeParameter also uses.
 */
#include "handlers/form_values.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace handlers {
namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which unescape reports as
// an error.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Clears `out` first. An escape needs two hex digits: "%41" adds the byte 4*16+1 = 65, while a
// trailing "%4" or "%4g" fails.
errors::Error unescape(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) {
        return errors::FromText("invalid URL escape \"" + std::string(text.substr(i)) + "\"");
      }
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) {
        return errors::FromText("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return nullptr;
}

// The value of `name` in a header parameter list such as `form-data; name="Id"`.
std::string headerParameter(std::string_view header, std::string_view name) {
  // The segment before the first ';' is never matched. Each later segment has its leading blanks
  // dropped and must start with the name, case ignored, followed directly by '='. So
  // `filename="a"` never matches "name".
  std::size_t pos = 0;
  while ((pos = header.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view rest = header.substr(pos);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!boost::algorithm::istarts_with(rest, name) || rest.size() <= name.size() ||
        rest[name.size()] != '=') {
      continue;
    }
    rest.remove_prefix(name.size() + 1);
    // In a quoted value a backslash keeps the next byte as is, and an unclosed quote yields the
    // rest of the text. An unquoted value ends at ';' or a blank.
    if (!rest.empty() && rest.front() == '"') {
      std::string value;
      for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (rest[i] == '"') {
          return value;
        } else {
          value += rest[i];
        }
      }
      return value;
    }
    const auto end = rest.find_first_of("; ");
    return std::string(rest.substr(0, end));
  }
  return {};
}

}  // namespace

// Example: "a=1&&b&a=%zz&a=2" skips the empty pair and stores b as "". It records the error for
// "%zz" but goes on, leaving a with "1" and "2". Only that first error is returned.
errors::Error ParseUrlEncoded(std::string_view text, FormValues& out) {
  errors::Error first_error;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key, value;
    auto err = unescape(pair.substr(0, eq), key);
    if (!err && eq != std::string_view::npos) err = unescape(pair.substr(eq + 1), value);
    if (err) {
      if (!first_error) first_error = err;
      continue;
    }
    out[key].push_back(std::move(value));
  }
  return first_error;
}

errors::Error ParseMultipart(std::string_view body, std::string_view boundary, FormValues& out) {
  if (boundary.empty()) return errors::FromText("no multipart boundary param in Content-Type");
  const std::string delimiter = "--" + std::string(boundary);
  // Anything before the first delimiter is ignored. After each delimiter, "--" ends the body, a
  // CRLF starts a part, and anything else is an error.
  auto pos = body.find(delimiter);
  if (pos == std::string_view::npos) return errors::FromText("multipart: NextPart: EOF");
  pos += delimiter.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") return nullptr;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return errors::FromText("multipart: malformed delimiter");
    pos += 2;
    const auto headers_end = body.find("\r\n\r\n", pos);
    if (headers_end == std::string_view::npos) {
      return errors::FromText("multipart: malformed part headers");
    }
    std::string name, filename;
    bool has_filename = false;
    std::string_view headers = body.substr(pos, headers_end - pos);
    while (!headers.empty()) {
      const auto eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return errors::FromText("multipart: malformed header");
      if (boost::algorithm::iequals(boost::algorithm::trim_copy(std::string(line.substr(0, colon))),
                                    "Content-Disposition")) {
        const std::string value(line.substr(colon + 1));
        name = headerParameter(value, "name");
        // Any occurrence of "filename" in the value counts, and a later Content-Disposition line
        // replaces an earlier one's name and flag.
        has_filename = value.find("filename") != std::string::npos;
      }
    }
    const std::size_t content_start = headers_end + 4;
    // Content ends before the CRLF that precedes the next delimiter. Parts without a name or with
    // a file name are passed over.
    const auto next = body.find("\r\n" + delimiter, content_start);
    if (next == std::string_view::npos) return errors::FromText("multipart: NextPart: EOF");
    if (!name.empty() && !has_filename) {
      out[name].emplace_back(body.substr(content_start, next - content_start));
    }
    pos = next + 2 + delimiter.size();
  }
}

std::string_view MediaType(std::string_view content_type) {
  return content_type.substr(0, content_type.find_first_of("; "));
}

std::string ContentTypeParameter(std::string_view content_type, std::string_view name) {
  return headerParameter(content_type, name);
}

}  // namespace handlers
