/*
 * Finds TAP-Windows adapters by scanning `ipconfig /all` output line by line and reserves them for
 * profiles. parseIpconfig follows one adapter block at a time: a header line gives the name, a
 * description line with the TAP phrase marks it, and the Physical Address line gives the Id.
 * GetTaps runs ipconfig and parses its output. AcquireTap then reserves the first Id not already
 * in the locked set, and ReleaseTap gives it back.
 */
#include "utils/taps.hpp"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>

#include "platform/process.hpp"
#include "utils/errors.hpp"

namespace utils {
namespace {

constexpr std::string_view kHeaderPrefix = "Ethernet adapter ";
// Equal to the prefix's length, so a line that is only the prefix still counts as a header, but it
// yields an empty name and the lines after it are skipped.
constexpr std::size_t kMinHeaderLength = 17;
constexpr std::string_view kTapPhrase = "TAP-Windows Adapter";
constexpr std::string_view kAddressPhrase = "Physical Address";

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The connection name of a header line: the text after the prefix, up to a further occurrence of
// the prefix, without its last character (the colon that ends the header). Empty when nothing
// follows the prefix.
std::string headerName(std::string_view line) {
  // "Ethernet adapter Local Area Connection 2:" leaves "Local Area Connection 2:", and the last
  // character is dropped to give "Local Area Connection 2".
  std::string_view rest = line.substr(kHeaderPrefix.size());
  rest = rest.substr(0, rest.find(kHeaderPrefix));
  if (rest.empty()) return {};
  rest.remove_suffix(1);
  return std::string(rest);
}

// The text between the first colon and the next one (or the end), trimmed; empty without a colon.
std::string physicalAddress(std::string_view line) {
  // "Physical Address. . . : 00-FF-3A-1B-2C-4D" gives "00-FF-3A-1B-2C-4D"; dashed addresses
  // contain no further colon.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view value = line.substr(colon + 1);
  value = value.substr(0, value.find(':'));
  return std::string(trimSpace(value));
}

bool contains(std::string_view line, std::string_view phrase) {
  return line.find(phrase) != std::string_view::npos;
}

}  // namespace

Interfaces parseIpconfig(std::string_view output) {
  Interfaces found;
  std::string name;
  std::string address;
  bool tap = false;

  while (!output.empty()) {
    std::string_view line;
    const auto lf = output.find('\n');
    // Only lines ended by LF have a trailing CR stripped.
    if (lf == std::string_view::npos) {
      line = output;
      output = {};
    } else {
      line = output.substr(0, lf);
      output.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }

    if (line.empty()) continue;
    // A header starts a new block and drops any half-read state of the previous one.
    if (line.size() >= kMinHeaderLength && line.starts_with(kHeaderPrefix)) {
      name = headerName(line);
      address.clear();
      tap = false;
      continue;
    }
    // Lines before the first header, and the rest of a block once its adapter is recorded, are
    // ignored.
    if (name.empty()) continue;
    if (contains(line, kTapPhrase)) {
      tap = true;
    } else if (contains(line, kAddressPhrase)) {
      address = physicalAddress(line);
    } else if (tap && !address.empty()) {
      found.push_back(Interface{address, name});
      name.clear();
    }
  }

  // std::string compares as unsigned bytes, which is the order wanted here.
  std::stable_sort(found.begin(), found.end(),
                   [](const Interface& a, const Interface& b) { return a.Name < b.Name; });
  return found;
}

boost::asio::awaitable<TapsResult> GetTaps() {
  std::vector<std::string> args{"/all"};
  const platform::CommandResult run = co_await platform::RunCommand("ipconfig", std::move(args));
  errors::Error cause;
  // A program that cannot be started and one that exits non-zero are told apart in the inner
  // error.
  if (run.error) {
    cause = errors::FromCode(run.error, "exec", "ipconfig");
  } else if (!run.status.Success()) {
    cause = errors::FromText(run.status.Text());
  }
  if (cause) {
    co_return TapsResult{{},
                         CommandError::Make(std::move(cause), "utils: Failed to exec ipconfig")};
  }
  co_return TapsResult{parseIpconfig(run.output), nullptr};
}

boost::asio::awaitable<LockedInterfaces::Acquired> LockedInterfaces::AcquireTap() {
  TapsResult taps = co_await GetTaps();
  // On failure no adapter is reserved.
  if (taps.error) co_return Acquired{std::nullopt, std::move(taps.error)};
  co_return Acquired{reserveFirstFree(taps.interfaces), nullptr};
}

std::optional<Interface> LockedInterfaces::reserveFirstFree(const Interfaces& interfaces) {
  std::lock_guard lock(mutex_);
  for (const auto& adapter : interfaces) {
    // insert succeeds only for an Id not yet held, so this takes the first free adapter in Name
    // order.
    if (lockedInterfaces_.insert(adapter.Id).second) return adapter;
  }
  return std::nullopt;
}

void LockedInterfaces::ReleaseTap(const Interface& adapter) {
  std::lock_guard lock(mutex_);
  // Only the Id matters; an Id not held leaves the set unchanged.
  lockedInterfaces_.erase(adapter.Id);
}

bool LockedInterfaces::IsReserved(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return lockedInterfaces_.contains(id);
}

}  // namespace utils
