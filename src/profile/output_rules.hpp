// What one line of OpenVPN output means for its profile. The rules are tried in order and the
// first whose marker the line contains decides; every test is a case-sensitive substring test.
#pragma once

#include <string>
#include <string_view>

namespace profile {

struct LineMeaning {
  enum class Kind {
    None,           // nothing beyond the output event
    Connected,      // "Initialization Sequence Completed"
    Reconnecting,   // "Inactivity timeout"
    AuthFailed,     // "AUTH_FAILED" or "auth-failure"
    ServerAddress,  // "link remote:"
    ClientAddress,  // the address lines of Windows builds, and Linux's net_addr_*_add lines
  };
  Kind kind = Kind::None;
  std::string address;  // for ServerAddress and ClientAddress
};

LineMeaning ReadLine(std::string_view line);

}  // namespace profile
