// Turning an entry into the text written to standard error and to the log file.
#pragma once

#include <string>

#include "errors/error.hpp"
#include "logger/entry.hpp"

namespace logger {

struct Formatted {
  std::string text;
  errors::Error error;  // null when the entry could be formatted
};

// The logger's replaceable formatter slot. Implementations keep no state, so one entry may be
// formatted on several threads at once.
class EntryFormatter {
 public:
  virtual ~EntryFormatter() = default;
  virtual Formatted Format(const Entry& entry) const = 0;
};

// The service's log line format:
//   <tag> ▶ <message>[ ◆ <name>=<literal>]...[\n<error text>]\n
// The field "error" is shown by its text on the following lines; every other field in literal
// notation on the first line. A text ending in a newline gets none added.
class formatter final : public EntryFormatter {
 public:
  Formatted Format(const Entry& entry) const override;
};

// What a logger writes before the service installs `formatter`:
//   level=<name> msg=<literal>[ <name>=<literal>]...\n
class defaultFormatter final : public EntryFormatter {
 public:
  Formatted Format(const Entry& entry) const override;
};

// A value in literal notation: texts double-quoted with backslash escapes (\" \\ \n \r \t and
// the like, \xNN for other control bytes and bytes that are not UTF-8), integers in decimal,
// truth values as true/false, error values as their quoted text (<nil> for none).
std::string Literal(const Value& value);

// A value as plain text: a text unchanged, an error value its Error() text (<nil> for none).
std::string Plain(const Value& value);

}  // namespace logger
