// Form values from a URL query and from URL-encoded or multipart/form-data bodies, with the
// precedence HTML forms have: body values before query values, the first value of a name wins.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace handlers {

using FormValues = std::map<std::string, std::vector<std::string>>;

// Parses "a=1&b=%20x+y" into `out` (appending). A malformed percent escape is an error.
errors::Error ParseUrlEncoded(std::string_view text, FormValues& out);

// Parses a multipart/form-data body with `boundary` into `out`; parts with a file name are not
// values and are skipped. A body that does not follow the format is an error.
errors::Error ParseMultipart(std::string_view body, std::string_view boundary, FormValues& out);

// The media type of a Content-Type value: everything before the first ';' or blank.
std::string_view MediaType(std::string_view content_type);

// The value of parameter `name` (e.g. "boundary") of a Content-Type value, unquoted; empty if none.
std::string ContentTypeParameter(std::string_view content_type, std::string_view name);

}  // namespace handlers
