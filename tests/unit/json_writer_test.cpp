#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "json/writer.hpp"

namespace {

TEST(JsonWriter, EscapingTable) {
  struct Case {
    std::string input;
    std::string expected;  // the JSON string literal
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nfeed\ttab\\", R"("line\nfeed\ttab\\")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xE2\x80\xA8 and \xE2\x80\xA9", R"("\u2028 and \u2029")"},
      {"caf\xC3\xA9 \xE2\x96\xB6 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x96\xB6 \xF0\x9F\x98\x80\""},
      {"bad \xFF byte", R"("bad \ufffd byte")"},
      {"truncated \xE2\x96", R"("truncated \ufffd\ufffd")"},
      {"overlong \xC0\xAF", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"/slash", R"("/slash")"},
  };
  for (const auto& c : cases) {
    // string_view(c.input) keeps the full length, so the embedded NUL survives where a bare const
    // char* would stop at it.
    EXPECT_EQ(json::Write(boost::json::value(boost::json::string_view(c.input))), c.expected)
        << "input: " << c.input;
  }
}

TEST(JsonWriter, CompactInInsertionOrderWithEscapedKeys) {
  boost::json::object object;
  object["id"] = "x<y";
  object["status"] = "";
  object["timestamp"] = 0;
  object["flag"] = true;
  object["none"] = nullptr;
  object["a&b"] = boost::json::array{1, -2, "\xFF"};
  EXPECT_EQ(json::Write(object),
            R"({"id":"x\u003cy","status":"","timestamp":0,"flag":true,"none":null,)"
            R"("a\u0026b":[1,-2,"\ufffd"]})");
  EXPECT_EQ(json::Write(nullptr), "null");
}

}  // namespace
