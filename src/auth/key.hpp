// The access key every API request must carry in its Auth-Key header.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace auth {

// Permission bits of a key file made here: the owner reads and writes it, the group that may run
// the UI reads it, nobody else may touch it.
inline constexpr unsigned kKeyFileMode = 0640;

// Creates the key file with a fresh identifier when it is missing (never replacing a file or link
// that appears meanwhile), else reads the whole file, byte for byte, as the key.
// Failure: WriteError "auth: Failed to auth key" wrapping the file system's failure.
errors::Error Init(std::string& key);

// Whether `presented` is non-empty and equal to `key`, compared in time independent of where
// they differ.
bool Matches(std::string_view key, std::string_view presented);

}  // namespace auth
