/*
 * Fills a ProfileData from a request. A JSON body is parsed, and its object members are bound to
 * fields by case-insensitive key. Any other body falls back to form values from the query and, for
 * POST, a URL-encoded or multipart body. Fields with no matching value keep what `out` already
 * held.
 */
#include "handlers/profile_data.hpp"

#include <array>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include "handlers/form_values.hpp"
#include "json/utf8.hpp"

namespace handlers {
namespace {

errors::Error typeError(std::string_view key, std::string_view expected) {
  return errors::FromText("json: cannot unmarshal into field \"" + std::string(key) +
                          "\" of type " + std::string(expected));
}

errors::Error readJson(std::string_view body, ProfileData& out) {
  // An empty body is an error rather than null. Strings with invalid UTF-8 are accepted by the
  // parser and repaired when stored.
  if (body.empty()) return errors::FromText("EOF");
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;
  boost::json::parser parser({}, options);
  boost::system::error_code ec;
  // Reads the first complete value only; whatever follows it is not looked at.
  parser.write_some(body.data(), body.size(), ec);
  if (ec) return errors::FromText("json: " + ec.message());
  const boost::json::value value = parser.release();
  // A top-level null succeeds and changes nothing.
  if (value.is_null()) return nullptr;
  if (!value.is_object()) return errors::FromText("json: cannot unmarshal non-object into profile");

  struct Binding {
    std::string_view key;
    std::string* text;
    bool* flag;
  };
  const std::array<Binding, 5> bindings{{{"id", &out.Id, nullptr},
                                         {"data", &out.Data, nullptr},
                                         {"username", &out.Username, nullptr},
                                         {"password", &out.Password, nullptr},
                                         {"timeout", nullptr, &out.Timeout}}};
  // Members are applied in order, so a type error returns after earlier fields were set. For
  // example, {"ID":"a","timeout":"no"} stores "a" in Id and then fails for timeout, which needs a
  // bool.
  for (const auto& [key, member] : value.as_object()) {
    for (const auto& binding : bindings) {
      if (!boost::algorithm::iequals(key, binding.key)) continue;
      if (member.is_null()) break;
      if (binding.text != nullptr) {
        if (!member.is_string()) return typeError(binding.key, "string");
        *binding.text = json::ReplaceInvalidUtf8(member.as_string());
      } else {
        if (!member.is_bool()) return typeError(binding.key, "bool");
        *binding.flag = member.as_bool();
      }
      break;
    }
  }
  return nullptr;
}

// Only these six exact spellings are true; anything else, such as "yes" or "on", is false.
bool truthy(std::string_view value) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (value == yes) return true;
  }
  return false;
}

errors::Error readForm(const Request& request, ProfileData& out) {
  FormValues body_values;
  FormValues query_values;
  // A body is read only for POST with one of these two media types; other bodies are ignored. Any
  // parse error returns before a field is set.
  if (request.method == "POST") {
    const std::string_view content_type = request.Header("Content-Type").value_or("");
    const std::string_view media = MediaType(content_type);
    if (media == "application/x-www-form-urlencoded") {
      if (auto err = ParseUrlEncoded(request.body, body_values)) return err;
    } else if (media == "multipart/form-data") {
      if (auto err = ParseMultipart(request.body, ContentTypeParameter(content_type, "boundary"),
                                    body_values)) {
        return err;
      }
    }
  }
  if (auto err = ParseUrlEncoded(request.query, query_values)) return err;

  // Form names are case-sensitive. The body wins over the query, and the first value wins among
  // repeats: body Id=a with query Id=b gives "a".
  const auto first = [&](const std::string& name) -> const std::string* {
    for (const FormValues* values : {&body_values, &query_values}) {
      if (auto it = values->find(name); it != values->end() && !it->second.empty()) {
        return &it->second.front();
      }
    }
    return nullptr;
  };
  const std::array<std::pair<const char*, std::string*>, 4> texts{{{"Id", &out.Id},
                                                                   {"Data", &out.Data},
                                                                   {"Username", &out.Username},
                                                                   {"Password", &out.Password}}};
  for (const auto& [name, field] : texts) {
    if (const std::string* value = first(name)) *field = *value;
  }
  if (const std::string* value = first("Timeout")) out.Timeout = truthy(*value);
  return nullptr;
}

}  // namespace

errors::Error ReadProfileData(const Request& request, ProfileData& out) {
  const std::string_view content_type = request.Header("Content-Type").value_or("");
  // The media type is compared exactly, so "Application/JSON" takes the form path.
  if (MediaType(content_type) == "application/json") return readJson(request.body, out);
  return readForm(request, out);
}

}  // namespace handlers
