/*
 * Table test for ReadProfileData, which fills a ProfileData's Id, Data, Username, Password and
 * Timeout from a Request and returns a null error on success. The cases show the source being
 * chosen by method and Content-Type: a JSON body, a url-encoded or multipart body, or the query
 * string. A body's values take precedence over the query's. Failing cases check only that an error
 * comes back.
 */
#include <gtest/gtest.h>

#include "handlers/profile_data.hpp"

namespace {

using handlers::ProfileData;
using handlers::ReadProfileData;
using handlers::Request;

// An empty content_type adds no header at all, which the cases use to send a body without a type.
Request Make(std::string method, std::string content_type, std::string body,
             std::string query = "") {
  Request request;
  request.method = std::move(method);
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
  request.body = std::move(body);
  request.query = std::move(query);
  return request;
}

TEST(ReadProfileData, Table) {
  struct Case {
    std::string name;
    Request request;
    bool ok;
    ProfileData expected;
  };
  const std::string json = "application/json";
  // Parts are split on the boundary "XyZ". The Password part carries a filename and the expected
  // Password stays empty, so file parts are not taken as values. Data keeps its inner CRLF and
  // loses only the one before the next boundary. Timeout "T" reads as true.
  const std::string multipart_body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"Id\"\r\n\r\nmp-id\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"Data\"\r\n\r\nline1\r\nline2\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"Password\"; filename=\"p.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile content\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"Timeout\"\r\n\r\nT\r\n--XyZ--\r\n";
  // Cases to note: JSON keys match without regard to case, but form names must match exactly, so
  // "id=x&ID=y" sets nothing. JSON null leaves a field as it was, and text after the first JSON
  // value is ignored. A JSON body sent without a Content-Type is parsed as a form and yields
  // nothing. In a url-encoded body "+" decodes to a space and "%0A" to a line feed. A DELETE
  // ignores its body. Timeout takes "1", "T" and "TRUE" as true and "yes" as false.
  const std::vector<Case> cases = {
      {"json all fields",
       Make("POST", json,
            R"({"id":"a","data":"cfg","username":"u","password":"p","timeout":true})"),
       true,
       {"a", "cfg", "u", "p", true}},
      {"json keys without regard to case, unknown ignored",
       Make("POST", "application/json; charset=utf-8", R"({"ID":"x","Data":"d","extra":[1,{}]})"),
       true,
       {"x", "d", "", "", false}},
      {"json null leaves a field unchanged",
       Make("POST", json, R"({"id":null,"timeout":null})"),
       true,
       {}},
      {"json body null", Make("POST", json, "null"), true, {}},
      {"json only the first value is read",
       Make("POST", json, R"({"id":"a"} {"id":"b"} junk)"),
       true,
       {"a", "", "", "", false}},
      {"json last duplicate wins",
       Make("POST", json, R"({"id":"a","Id":"b"})"),
       true,
       {"b", "", "", "", false}},
      {"json invalid UTF-8 becomes U+FFFD",
       Make("POST", json, "{\"id\":\"a\xFF\"}"),
       true,
       {"a\xEF\xBF\xBD", "", "", "", false}},
      {"json empty body", Make("POST", json, ""), false, {}},
      {"json malformed", Make("POST", json, R"({"id":)"), false, {}},
      {"json string for timeout", Make("POST", json, R"({"id":"a","timeout":"true"})"), false, {}},
      {"json number for id", Make("POST", json, R"({"id":5})"), false, {}},
      {"json not an object", Make("POST", json, R"(["id"])"), false, {}},
      {"json media type only, no space variants",
       Make("POST", "application/json ;x", "null"),
       true,
       {}},
      {"json body without content type is read as form",
       Make("POST", "", R"({"id":"a"})"),
       true,
       {}},
      {"query values",
       Make("DELETE", "", "", "Id=a%20b&Timeout=1"),
       true,
       {"a b", "", "", "", true}},
      {"form names are exact", Make("DELETE", "", "", "id=x&ID=y"), true, {}},
      {"url-encoded body before query",
       Make("POST", "application/x-www-form-urlencoded", "Id=body&Data=a+b%0A", "Id=query"),
       true,
       {"body", "a b\n", "", "", false}},
      {"delete ignores a form body",
       Make("DELETE", "application/x-www-form-urlencoded", "Id=body", "Id=query"),
       true,
       {"query", "", "", "", false}},
      {"odd timeout is false", Make("POST", "", "", "Timeout=yes"), true, {}},
      {"timeout spellings", Make("POST", "", "", "Timeout=TRUE"), true, {"", "", "", "", true}},
      {"multipart",
       Make("POST", "multipart/form-data; boundary=XyZ", multipart_body),
       true,
       {"mp-id", "line1\r\nline2", "", "", true}},
      {"bad escape in query", Make("POST", "", "", "Id=%zz"), false, {}},
      {"truncated escape in query", Make("POST", "", "", "Id=ab%4"), false, {}},
      {"bad escape in body", Make("POST", "application/x-www-form-urlencoded", "Id=%"), false, {}},
      {"malformed multipart",
       Make("POST", "multipart/form-data; boundary=XyZ", "--XyZ\r\nnope"),
       false,
       {}},
  };
  for (const auto& c : cases) {
    ProfileData data;
    const auto err = ReadProfileData(c.request, data);
    EXPECT_EQ(err == nullptr, c.ok) << c.name << (err ? ": " + err->Error() : "");
    // A case that expects failure, or one that failed unexpectedly and was reported above, skips
    // the field checks.
    if (!c.ok || err) continue;
    EXPECT_EQ(data.Id, c.expected.Id) << c.name;
    EXPECT_EQ(data.Data, c.expected.Data) << c.name;
    EXPECT_EQ(data.Username, c.expected.Username) << c.name;
    EXPECT_EQ(data.Password, c.expected.Password) << c.name;
    EXPECT_EQ(data.Timeout, c.expected.Timeout) << c.name;
  }
}

}  // namespace
