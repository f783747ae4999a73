// TAP-Windows adapters: finding them in the output of `ipconfig /all`, and handing out one free
// adapter to each profile that starts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace utils {

// One TAP-Windows adapter of the machine.
struct Interface {
  std::string Id;    // its physical address, e.g. "00-FF-3A-1B-2C-4D"
  std::string Name;  // its connection name, e.g. "Local Area Connection 2"

  bool operator==(const Interface&) const = default;
};

// Adapters ordered by Name, compared byte by byte (a name that is a prefix of another comes
// first, "...10" before "...2").
using Interfaces = std::vector<Interface>;

// The TAP-Windows adapters listed in `output` (the text of `ipconfig /all`), sorted by Name.
// Never fails: unrecognised text simply yields fewer adapters.
Interfaces parseIpconfig(std::string_view output);

struct TapsResult {
  Interfaces interfaces;
  errors::Error error;  // CommandError "utils: Failed to exec ipconfig", or null
};

// Runs `ipconfig /all` (found through PATH) on the calling coroutine's executor and parses it.
// A program that cannot be run or ends with a non-zero status gives an empty list and the
// CommandError, whose inner error tells why.
boost::asio::awaitable<TapsResult> GetTaps();

// The adapters handed out to running profiles (`lockedInterfaces`), keyed by Id: every discovery
// makes new Interface values, and an adapter counts as taken when one with its Id was handed out
// and not given back. Safe to use from several tasks and threads at once.
class LockedInterfaces {
 public:
  struct Acquired {
    std::optional<Interface> adapter;  // none when every adapter is taken or there is none
    errors::Error error;               // the error of GetTaps; then no adapter is reserved
  };

  // Discovers the adapters anew and reserves the first free one in Name order.
  boost::asio::awaitable<Acquired> AcquireTap();

  // Gives back an adapter that AcquireTap handed out; one not reserved changes nothing.
  void ReleaseTap(const Interface& adapter);

  bool IsReserved(const std::string& id) const;

 private:
  // Test and insert in one step, so one adapter never goes to two profiles.
  std::optional<Interface> reserveFirstFree(const Interfaces& interfaces);

  mutable std::mutex mutex_;
  std::set<std::string> lockedInterfaces_;
};

}  // namespace utils
