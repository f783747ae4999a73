// UTF-8 validity as JSON text needs it: overlong forms, surrogates and code points above U+10FFFF
// are invalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace json {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when none starts there.
std::size_t ValidSequenceLength(std::string_view text, std::size_t i);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace json
