/*
 * Checks the text form of errors records. New and Wrap produce an "ERROR:" line, the message
 * lines, each inner error's text, an empty line and "ORIGINAL STACK TRACE:", followed by the
 * captured stack. The stack's first frame is the caller of New, not the capture code. Kind values
 * must forward every accessor to the record they hold. Raise must throw a Failure that carries the
 * error's text.
 */
#include <gtest/gtest.h>

#include "errors/error.hpp"

namespace {

using errors::Error;

// Kept out of line so that it is a frame of its own in the captured stack.
[[gnu::noinline]] errors::Record MakeInCaller(const std::string& message) {
  return errors::New(message);
}

// Splits on '\n' and keeps empty pieces; a text ending in a newline yields a final empty string,
// so "a\n" gives {"a", ""}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

using TestKind = errors::Kind<struct TestKindTag>;

TEST(ErrorRecord, NewTextFormHeaderAndFirstFrameIsCaller) {
  const auto record = MakeInCaller("x");
  const auto lines = Lines(record->Error());
  // Four header lines, one frame's three lines (indices 4 to 6) and the empty piece after the
  // final newline make the minimum of eight.
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "ERROR:");
  EXPECT_EQ(lines[1], "x");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "ORIGINAL STACK TRACE:");
  EXPECT_TRUE(lines[4].ends_with(":")) << lines[4];
  EXPECT_NE(lines[5].find("MakeInCaller"), std::string::npos) << record->Error();
  EXPECT_EQ(lines[6].substr(0, 1), "\t");
  EXPECT_NE(lines[6].find("errors_test.cpp:"), std::string::npos) << lines[6];
  EXPECT_NE(lines[6].find(" +0x"), std::string::npos) << lines[6];
  // The whole text ends in exactly one newline and holds no empty line within the stack.
  const std::string text = record->Error();
  EXPECT_EQ(text.back(), '\n');
  // The last character is a newline and the one before it is not, so the text ends in exactly one
  // newline.
  EXPECT_NE(text[text.size() - 2], '\n');
  EXPECT_EQ(record->GetStack().find("\n\n"), std::string::npos);
  EXPECT_EQ(record->GetContext(), "");
  EXPECT_EQ(record->GetInner(), nullptr);
}

TEST(ErrorRecord, CaptureMachineryIsLeftOut) {
  const auto record = MakeInCaller("x");
  const auto lines = Lines(record->GetStack());
  ASSERT_GE(lines.size(), 3u);
  // In the stack alone, lines[1] is the first frame's function line, which must name the caller
  // and no capture helper.
  EXPECT_EQ(lines[1].find("errors::New"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("MakeRecord"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("stacktrace"), std::string::npos) << lines[1];
}

TEST(ErrorRecord, WrapTextForms) {
  struct Case {
    std::string name;
    Error inner;
    std::string message;
    std::string expected_prefix;
  };
  // expected_prefix is everything before the stack, so the second check below proves the text is
  // exactly that prefix plus the stack.
  const std::vector<Case> cases = {
      {"platform error", errors::FromText("open /x: Permission denied"), "unit: Failed",
       "ERROR:\nunit: Failed\nopen /x: Permission denied\n\nORIGINAL STACK TRACE:\n"},
      {"empty platform text gives two empty lines", errors::FromText(""), "unit: Failed",
       "ERROR:\nunit: Failed\n\n\nORIGINAL STACK TRACE:\n"},
      {"multi-line message is kept", nullptr, "a\nb", "ERROR:\na\nb\n\nORIGINAL STACK TRACE:\n"},
  };
  for (const auto& c : cases) {
    const auto record = errors::Wrap(c.inner, c.message);
    const std::string text = record->Error();
    EXPECT_TRUE(text.starts_with(c.expected_prefix)) << c.name << ":\n" << text;
    EXPECT_EQ(text, c.expected_prefix + record->GetStack()) << c.name;
  }
}

TEST(ErrorRecord, WrappingARecordListsBothMessagesAndInnerStack) {
  // The outer text shows every message down the chain but only the inner record's stack, even
  // though Wrap captures a stack of its own.
  const auto inner = TestKind::Make(errors::FromText("cause"), "inner: Failed");
  const auto outer = errors::Wrap(inner, "outer: Failed");
  const std::string text = outer->Error();
  EXPECT_EQ(text, "ERROR:\nouter: Failed\ninner: Failed\ncause\n\nORIGINAL STACK TRACE:\n" +
                      inner->GetStack());
}

TEST(ErrorRecord, KindForwardsEverything) {
  const auto kind = TestKind::Make(errors::FromText("cause"), "unit: Failed");
  EXPECT_EQ(kind->Error(), kind->record()->Error());
  EXPECT_EQ(kind->GetMessage(), "unit: Failed");
  EXPECT_EQ(kind->GetInner()->Error(), "cause");
  EXPECT_EQ(kind->GetStack(), kind->record()->GetStack());
  // Make is called in the test body, so that body's frame must appear in the stack.
  EXPECT_NE(kind->GetStack().find("KindForwardsEverything"), std::string::npos) << kind->GetStack();
}

TEST(ErrorRecord, FailureCarriesTheErrorText) {
  try {
    errors::Raise(errors::FromText("boom"));
    FAIL() << "Raise returned";
  } catch (const errors::Failure& failure) {
    // A FromText error has no header or stack, so what() and Error() are both just the bare text.
    EXPECT_STREQ(failure.what(), "boom");
    EXPECT_EQ(failure.error()->Error(), "boom");
  }
}

}  // namespace
