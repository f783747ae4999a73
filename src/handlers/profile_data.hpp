// Reading the body of POST and DELETE /profile.
#pragma once

#include <string>

#include "errors/error.hpp"
#include "handlers/context.hpp"

namespace handlers {

struct ProfileData {
  std::string Id;
  std::string Data;
  std::string Username;
  std::string Password;
  bool Timeout = false;
};

// With Content-Type "application/json" (parameters ignored) the body is one JSON value: an object
// whose keys match the fields without regard to case (unknown keys ignored, null leaves a field
// unchanged) or null; only the first value is read. Otherwise the fields are form values named
// Id, Data, Username, Password, Timeout from the query and, for POST, a URL-encoded or multipart
// body. Errors: empty or malformed JSON, a value of the wrong type, a malformed query or form.
errors::Error ReadProfileData(const Request& request, ProfileData& out);

}  // namespace handlers
