/*
 * Checks the text formatter byte for byte against a table of edge cases, then checks Literal
 * quoting and the key=value default formatter on their own. Each table row builds an Entry through
 * MakeEntry, formats it with formatter() and compares the whole output, so any change to a tag,
 * marker or newline rule fails a named row. The rows pin down three rules. Only a field named
 * exactly "error" moves below the first line. Empty error text adds no line. A message or error
 * already ending in one newline gets no second one.
 */
#include <gtest/gtest.h>

#include "logger/errors.hpp"
#include "logger/formatter.hpp"
#include "support/logger_support.hpp"

namespace {

using logger::Fields;
using logger::Level;
using testing_support::MakeEntry;

// One table row. name becomes the test's suffix through the name generator at the end of
// INSTANTIATE_TEST_SUITE_P, so it must be unique and made only of letters, digits and underscores.
struct FormatCase {
  const char* name;
  Level level;
  std::string message;
  Fields fields;
  std::string expected;
};

// Fails the current test if Format reported an error, but still returns the text, so the
// comparison in the caller also runs and shows what was produced.
std::string Format(const logger::Entry& entry) {
  const auto result = logger::formatter().Format(entry);
  EXPECT_EQ(result.error, nullptr);
  return result.text;
}

class FormatterTable : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatterTable, FormatsByteForByte) {
  const auto& c = GetParam();
  EXPECT_EQ(Format(*MakeEntry(c.level, c.message, c.fields)), c.expected);
}

// Cast from an integer so the table can pass a level the test treats as unknown. The
// UnknownLevelHasEmptyTag row expects the same empty tag that Debug gets.
const auto kBadLevel = static_cast<Level>(9);

// Rows compare complete output. In ErrorTextOnNextLine the first line ends after m, and boom
// follows on its own newline-terminated line. OtherFieldsStayOnFirstLineErrorFollows keeps a and z
// on the first line in the order given, with the error text after them.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, FormatterTable,
    testing::Values(
        FormatCase{"ErrorNoFields", Level::Error, "m", {}, "[ERRO] \xE2\x96\xB6 m\n"},
        FormatCase{"PanicTag", Level::Panic, "m", {}, "[PANC] \xE2\x96\xB6 m\n"},
        FormatCase{"FatalTag", Level::Fatal, "m", {}, "[FATL] \xE2\x96\xB6 m\n"},
        FormatCase{"WarnTag", Level::Warn, "m", {}, "[WARN] \xE2\x96\xB6 m\n"},
        FormatCase{"DebugHasEmptyTag", Level::Debug, "m", {}, " \xE2\x96\xB6 m\n"},
        FormatCase{"UnknownLevelHasEmptyTag", kBadLevel, "m", {}, " \xE2\x96\xB6 m\n"},
        FormatCase{"EmptyMessageKeepsBlank", Level::Info, "", {}, "[INFO] \xE2\x96\xB6 \n"},
        FormatCase{"EmptyErrorTextAddsNothing",
                   Level::Error,
                   "m",
                   {{"error", std::string()}},
                   "[ERRO] \xE2\x96\xB6 m\n"},
        FormatCase{"EmptyErrorValueAddsNothing",
                   Level::Error,
                   "m",
                   {{"error", errors::FromText("")}},
                   "[ERRO] \xE2\x96\xB6 m\n"},
        FormatCase{"ErrorTextOnNextLine",
                   Level::Error,
                   "m",
                   {{"error", errors::FromText("boom")}},
                   "[ERRO] \xE2\x96\xB6 m\nboom\n"},
        FormatCase{"ErrorTextEndingInNewlineGetsNoSecond",
                   Level::Error,
                   "m",
                   {{"error", std::string("boom\n")}},
                   "[ERRO] \xE2\x96\xB6 m\nboom\n"},
        FormatCase{"FieldNamedErrorsIsNotTheErrorField",
                   Level::Error,
                   "m",
                   {{"errors", std::string("x")}},
                   "[ERRO] \xE2\x96\xB6 m \xE2\x97\x86 errors=\"x\"\n"},
        FormatCase{"FieldNamedCapitalErrorIsNotTheErrorField",
                   Level::Error,
                   "m",
                   {{"Error", errors::FromText("x")}},
                   "[ERRO] \xE2\x96\xB6 m \xE2\x97\x86 Error=\"x\"\n"},
        FormatCase{"QuoteInTextFieldIsEscaped",
                   Level::Info,
                   "m",
                   {{"name", std::string("a\"b")}},
                   "[INFO] \xE2\x96\xB6 m \xE2\x97\x86 name=\"a\\\"b\"\n"},
        FormatCase{"IntegerAndBoolFields",
                   Level::Warn,
                   "m",
                   {{"count", std::int64_t{-42}}, {"ok", true}},
                   "[WARN] \xE2\x96\xB6 m \xE2\x97\x86 count=-42 \xE2\x97\x86 ok=true\n"},
        FormatCase{"OtherFieldsStayOnFirstLineErrorFollows",
                   Level::Error,
                   "m",
                   {{"a", std::int64_t{1}}, {"error", std::string("boom")}, {"z", false}},
                   "[ERRO] \xE2\x96\xB6 m \xE2\x97\x86 a=1 \xE2\x97\x86 z=false\nboom\n"},
        FormatCase{"MessageEndingInNewlineGetsNoSecond",
                   Level::Error,
                   "m\n",
                   {},
                   "[ERRO] \xE2\x96\xB6 m\n"},
        FormatCase{"MessageEndingInTwoNewlinesIsUnchanged",
                   Level::Error,
                   "m\n\n",
                   {},
                   "[ERRO] \xE2\x96\xB6 m\n\n"},
        FormatCase{"NewlineInMessageBeforeFieldsStays",
                   Level::Error,
                   "m\n",
                   {{"a", std::int64_t{1}}},
                   "[ERRO] \xE2\x96\xB6 m\n \xE2\x97\x86 a=1\n"}),
    [](const testing::TestParamInfo<FormatCase>& param) { return std::string(param.param.name); });

// A WriteError record's Error() text is expected verbatim after the message line. It must already
// end in exactly one newline, so the formatter adds none.
TEST(Formatter, ErrorRecordFollowsOnItsOwnLinesWithoutExtraNewline) {
  using WriteError = logger::WriteError;
  const auto record =
      WriteError::Make(errors::FromText("open /x/skerrivane.log: Permission denied"),
                       "logger: Failed to open log file");
  const std::string text =
      Format(*MakeEntry(Level::Error, "logger: File send error", {{"error", record}}));

  // Compares against record->Error() rather than a fixed string, because the record text goes on
  // after the ORIGINAL STACK TRACE heading with content this test does not fix.
  EXPECT_EQ(text, "[ERRO] \xE2\x96\xB6 logger: File send error\n" + record->Error());
  EXPECT_TRUE(text.starts_with(
      "[ERRO] \xE2\x96\xB6 logger: File send error\nERROR:\nlogger: Failed to open log file\n"
      "open /x/skerrivane.log: Permission denied\n\nORIGINAL STACK TRACE:\n"))
      << text;
  // Guards the text.size() - 2 index below against an unsigned wrap on a short string.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n') << "an empty line would separate entries";
}

TEST(Formatter, LiteralNotation) {
  const std::pair<logger::Value, std::string> cases[] = {
      {std::string("plain"), "\"plain\""},
      {std::string("a\\b\"c"), "\"a\\\\b\\\"c\""},
      {std::string("\n\r\t"), "\"\\n\\r\\t\""},
      {std::string("\a\b\f\v"), "\"\\a\\b\\f\\v\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {std::string("nul\0!", 5), "\"nul\\x00!\""},
      {std::string("caf\xC3\xA9 \xE2\x96\xB6"), "\"caf\xC3\xA9 \xE2\x96\xB6\""},
      {std::string("bad\xFF\xC3"), "\"bad\\xff\\xc3\""},
      {std::string("\xC2\x85|\xE2\x80\xA8|\xEF\xBB\xBF"), "\"\\u0085|\\u2028|\\ufeff\""},
      {std::string("\xED\xA0\x80"), "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is no UTF-8
      {std::int64_t{0}, "0"},
      {std::int64_t{INT64_MIN}, "-9223372036854775808"},
      {true, "true"},
      {false, "false"},
      {errors::FromText("x\ny"), "\"x\\ny\""},
      {errors::Error{}, "<nil>"},
  };
  // expected is streamed on failure so the failing row can be told apart among the sixteen cases.
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(logger::Literal(value), expected) << expected;
  }
}

// defaultFormatter writes level and msg first, then each field as key=value, quoting strings and
// errors by the Literal rules. The error's newline therefore becomes \n and the entry stays on one
// line.
TEST(Formatter, DefaultFormatShowsLevelMessageAndFields) {
  const auto result = logger::defaultFormatter().Format(
      *MakeEntry(Level::Error, "main: \"x\"",
                 {{"error", errors::FromText("boom\nmore")}, {"n", std::int64_t{3}}}));
  EXPECT_EQ(result.error, nullptr);
  EXPECT_EQ(result.text, "level=error msg=\"main: \\\"x\\\"\" error=\"boom\\nmore\" n=3\n");
}

}  // namespace
