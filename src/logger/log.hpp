#pragma once
#include <string_view>
#include <cstdio>
#include <string>
#include "errors/error.hpp"
namespace logger {
inline void Init() {}
inline void LogError(std::string_view message, errors::Error error) {
  std::string t = "[ERRO] \xE2\x96\xB6 " + std::string(message) + "\n" + (error ? error->Error() : "");
  std::fputs(t.c_str(), stderr);
}
}
