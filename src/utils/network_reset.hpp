// Resetting the Windows network stack after a profile has stopped.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace utils {

// Runs, one after the other and each to its end, the fixed series of system commands that empty
// the network caches and renew the machine's addresses (netsh, ipconfig, arp, nbtstat; found
// through PATH, output discarded). A command that is missing or fails only ends its own step;
// nothing is reported.
boost::asio::awaitable<void> ResetNetworking();

}  // namespace utils
