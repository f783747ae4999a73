#include "logger/formatter.hpp"

#include <cstdint>
#include <optional>

namespace logger {
namespace {

constexpr std::string_view kArrow = "\xE2\x96\xB6";    // ▶
constexpr std::string_view kDiamond = "\xE2\x97\x86";  // ◆

// Writes the low `digits` hex digits, most significant first: 0x1b with 2 digits gives "1b", and
// 0x2028 with 4 gives "2028".
void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// Decodes one well-formed UTF-8 sequence at the front of `text` (no overlongs, no surrogates).
std::optional<std::pair<char32_t, std::size_t>> decodeUtf8(std::string_view text) {
  // The lead byte sets the length and the first payload bits, each continuation byte adds 6 bits,
  // and `minimum` rejects overlong forms. For E2 80 A8 the code goes from 2 to 0x80 to 0x2028,
  // with length 3.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return std::pair{code, length};
}

// Non-ASCII characters that would hide or disturb the text on a terminal: C1 controls, blanks
// other than the space, invisible format characters, line and paragraph separators, private use.
bool isPrintable(char32_t c) {
  // Callers pass only decoded non-ASCII code points, so this cut covers the C1 controls 0x80 to
  // 0x9F.
  if (c <= 0x9F) return false;
  if (c == 0xA0 || c == 0xAD || c == 0x1680 || c == 0x180E || c == 0x202F || c == 0x205F ||
      c == 0x3000 || c == 0xFEFF || c == 0x061C || c == 0x06DD || c == 0x070F)
    return false;
  if (c >= 0x0600 && c <= 0x0605) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  // Matches code points whose low 16 bits are FFFE or FFFF in any plane, such as U+FFFE or
  // U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  // Everything from U+F0000 up, planes 15 and 16, is private use.
  if (c >= 0xF0000) return false;
  return true;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    // A byte that does not start a well-formed sequence is written as one \x escape, and decoding
    // resumes at the next byte: a lone 0xFF gives \xff.
    const auto decoded = decodeUtf8(text);
    if (!decoded) {
      out += "\\x";
      appendHex(out, c, 2);
      text.remove_prefix(1);
      continue;
    }
    const auto [code, length] = *decoded;
    if (isPrintable(code)) {
      out.append(text.substr(0, length));
    } else if (code < 0x10000) {
      out += "\\u";
      appendHex(out, code, 4);
    } else {
      out += "\\U";
      appendHex(out, code, 8);
    }
    text.remove_prefix(length);
  }
  out += '"';
  return out;
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
  }
  // Reached only for a value outside the enum's named members.
  return "unknown";
}

}  // namespace

std::string_view Tag(Level level) {
  switch (level) {
    case Level::Panic:
      return "[PANC]";
    case Level::Fatal:
      return "[FATL]";
    case Level::Error:
      return "[ERRO]";
    case Level::Warn:
      return "[WARN]";
    case Level::Info:
      return "[INFO]";
    case Level::Debug:
      return "";
  }
  return "";
}

std::string Literal(const Value& value) {
  struct Visitor {
    std::string operator()(const std::string& text) const { return quote(text); }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    std::string operator()(const errors::Error& error) const {
      // A null error is written bare as <nil>, without quotes.
      return error ? quote(error->Error()) : "<nil>";
    }
  };
  return std::visit(Visitor{}, value);
}

std::string Plain(const Value& value) {
  struct Visitor {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    std::string operator()(const errors::Error& error) const {
      return error ? error->Error() : "<nil>";
    }
  };
  return std::visit(Visitor{}, value);
}

// The message goes in unquoted, and fields follow in the map's key order. The "error" field is the
// exception: its unquoted text goes on its own line at the end. For example, Error "write" with
// n=3 and error "disk full" gives "[ERRO] ▶ write ◆ n=3", a line end, "disk full" and a line end.
Formatted formatter::Format(const Entry& entry) const {
  std::string text;
  text += Tag(entry.level);
  text += ' ';
  text += kArrow;
  text += ' ';
  text += entry.message;
  std::string error_text;
  for (const auto& [name, value] : entry.fields) {
    if (name == "error") {
      error_text = Plain(value);
      continue;
    }
    text += ' ';
    text += kDiamond;
    text += ' ';
    text += name;
    text += '=';
    text += Literal(value);
  }
  // An error field whose text is empty adds no line, while a null error adds the line "<nil>".
  if (!error_text.empty()) {
    text += '\n';
    text += error_text;
  }
  // Error text that already ends in a line end gets no second one, so each entry ends with exactly
  // one.
  if (text.back() != '\n') text += '\n';
  return {std::move(text), nullptr};
}

// Puts every field, error included, in key order after the quoted message: Warn "x" with n=3 gives
// level=warning msg="x" n=3 and a line end.
Formatted defaultFormatter::Format(const Entry& entry) const {
  std::string text = "level=";
  text += levelName(entry.level);
  text += " msg=";
  text += quote(entry.message);
  for (const auto& [name, value] : entry.fields) {
    text += ' ';
    text += name;
    text += '=';
    text += Literal(value);
  }
  text += '\n';
  return {std::move(text), nullptr};
}

}  // namespace logger
