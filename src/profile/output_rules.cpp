/*
 * Turns one line of OpenVPN output into a LineMeaning by plain substring matching. ReadLine
 * chooses the rule, and the helpers cut the status kind or an address out of the line. Each
 * extractor returns an empty LineMeaning (Kind::None) when the text around its markers does not
 * have the expected shape.
 */
#include "profile/output_rules.hpp"

#include <vector>

namespace profile {
namespace {

using Kind = LineMeaning::Kind;

bool contains(std::string_view line, std::string_view marker) {
  return line.find(marker) != std::string_view::npos;
}

// Splits at every single space: two spaces in a row give an empty field between them.
std::vector<std::string_view> splitAt(std::string_view text, char sep) {
  std::vector<std::string_view> fields;
  for (;;) {
    // A string with no separator gives a single field holding all of it, and a trailing separator
    // gives a final empty field. For example, "a b " becomes "a", "b" and "".
    const auto pos = text.find(sep);
    if (pos == std::string_view::npos) {
      fields.push_back(text);
      return fields;
    }
    fields.push_back(text.substr(0, pos));
    text.remove_prefix(pos + 1);
  }
}

// The text between `begin` and `end`, or nullopt-like false when the end lies before the begin
// (markers in an unexpected order must not end the reader).
bool cut(std::string_view line, std::size_t begin, std::size_t end, std::string_view& out) {
  // Returning false instead of calling substr with a bad range keeps a malformed line from
  // throwing inside the output reader.
  if (end == std::string_view::npos || begin > end || begin > line.size()) return false;
  out = line.substr(begin, end - begin);
  return true;
}

LineMeaning address(Kind kind, std::string_view value) {
  return LineMeaning{kind, std::string(value)};
}

LineMeaning serverAddress(std::string_view line) {
  const auto bracket = line.rfind(']');
  const std::size_t begin = bracket == std::string_view::npos ? 0 : bracket + 1;
  std::string_view value;
  if (!cut(line, begin, line.rfind(':'), value)) return {};
  return address(Kind::ServerAddress, value);
}

LineMeaning networkLocalNetmask(std::string_view line) {
  const auto last = line.rfind('/');
  const auto before = line.rfind('/', last - 1);
  return address(Kind::ClientAddress, line.substr(before + 1, last - before - 1));
}

LineMeaning ifconfigNetmask(std::string_view line) {
  constexpr std::string_view kMarker = "ifconfig";
  std::string_view middle;
  if (!cut(line, line.find(kMarker) + kMarker.size() + 1, line.find("netmask"), middle)) return {};
  const auto fields = splitAt(middle, ' ');
  if (fields.size() < 3) return {};
  return address(Kind::ClientAddress, fields[1]);
}

LineMeaning ipAddrAdd(std::string_view line) {
  constexpr std::string_view kMarker = "ip addr add dev";
  std::string_view middle;
  if (!cut(line, line.find(kMarker) + kMarker.size() + 1, line.find("broadcast"), middle)) {
    return {};
  }
  const auto fields = splitAt(middle, ' ');
  if (fields.size() < 2) return {};
  const auto parts = splitAt(fields[1], '/');
  if (parts.size() < 2) return {};
  return address(Kind::ClientAddress, parts[0]);
}

// Linux builds set addresses over netlink and print these instead of the lines above:
//   net_addr_v4_add: 10.8.0.2/24 dev tun1
//   net_addr_ptp_v4_add: 10.8.0.6 peer 10.8.0.5 dev tun1
LineMeaning netlinkAddress(std::string_view line, std::string_view marker, std::string_view end) {
  // The search for `end` starts after the marker, so a '/' or " peer" earlier in the line is not
  // used. An empty value, as in "net_addr_v4_add: /24", gives no address.
  const std::size_t begin = line.find(marker) + marker.size();
  std::string_view value;
  if (!cut(line, begin, line.find(end, begin), value) || value.empty()) return {};
  return address(Kind::ClientAddress, value);
}

}  // namespace

LineMeaning ReadLine(std::string_view line) {
  // Status markers come before address markers, so a line that holds both yields only the status.
  if (contains(line, "Initialization Sequence Completed")) return {Kind::Connected, {}};
  if (contains(line, "Inactivity timeout")) return {Kind::Reconnecting, {}};
  if (contains(line, "AUTH_FAILED") || contains(line, "auth-failure")) {
    return {Kind::AuthFailed, {}};
  }
  if (contains(line, "link remote:")) return serverAddress(line);
  if (contains(line, "network/local/netmask")) return networkLocalNetmask(line);
  if (contains(line, "ifconfig") && contains(line, "netmask")) return ifconfigNetmask(line);
  if (contains(line, "ip addr add dev")) return ipAddrAdd(line);
  if (contains(line, "net_addr_v4_add: ")) return netlinkAddress(line, "net_addr_v4_add: ", "/");
  if (contains(line, "net_addr_ptp_v4_add: ")) {
    return netlinkAddress(line, "net_addr_ptp_v4_add: ", " peer");
  }
  return {};
}

}  // namespace profile
