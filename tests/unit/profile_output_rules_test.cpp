/*
 * Covers two pieces that turn OpenVPN output into meaning. ReadLine classifies one line as
 * connected, reconnecting, auth failure, server address or client address, and extracts the
 * address where there is one. LineSplitter cuts a byte stream, fed in chunks, into lines of at
 * most 4096 bytes. Split drives the splitter as a reader must: it never feeds more than Room()
 * bytes at once, and it calls Finish to flush an unterminated last line.
 */
#include <gtest/gtest.h>

#include "profile/line_splitter.hpp"
#include "profile/output_rules.hpp"

namespace {

using profile::LineMeaning;
using Kind = LineMeaning::Kind;

// The rules are tried in a fixed order and the first match wins, so a line holding both markers
// reads as Connected. Matching is case-sensitive. Without the "[AF_INET]" marker, the server rule
// returns everything before the port, prefix included. Address rules that need a netmask, prefix
// length, broadcast or peer word return None when that word is missing or out of order.
TEST(OutputRules, Table) {
  struct Case {
    std::string line;
    Kind kind;
    std::string address;
  };
  const std::vector<Case> cases = {
      // The worked examples.
      {"Initialization Sequence Completed", Kind::Connected, ""},
      {"Inactivity timeout, restarting", Kind::Reconnecting, ""},
      {"Received AUTH_FAILED", Kind::AuthFailed, ""},
      {"UDP link remote: [AF_INET]203.0.113.5:443", Kind::ServerAddress, "203.0.113.5"},
      {"UDP link remote: 203.0.113.5:443", Kind::ServerAddress, "UDP link remote: 203.0.113.5"},
      {"mode network/local/netmask = 10.8.0.0/10.8.0.6/255.255.255.0 set", Kind::ClientAddress,
       "10.8.0.6"},
      {"network/local/netmask set", Kind::ClientAddress, "local"},
      {"/sbin/ifconfig tun0 10.8.0.6 netmask 255.255.255.0", Kind::ClientAddress, "10.8.0.6"},
      {"ifconfig 10.8.0.6 netmask 255.255.255.0", Kind::None, ""},
      {"/sbin/ip addr add dev tun0 10.8.0.6/24 broadcast 10.8.0.255", Kind::ClientAddress,
       "10.8.0.6"},
      {"ip addr add dev tun0 10.8.0.6 broadcast 10.8.0.255", Kind::None, ""},
      // Order and exact case.
      {"Initialization Sequence Completed AUTH_FAILED", Kind::Connected, ""},
      {"SIGTERM[soft,auth-failure] received, process exiting", Kind::AuthFailed, ""},
      {"initialization sequence completed", Kind::None, ""},
      {"", Kind::None, ""},
      {"ifconfig tun0 10.8.0.6 up", Kind::None, ""},  // no netmask: on to the later rules
      {"ifconfig  10.8.0.6 netmask", Kind::ClientAddress, "10.8.0.6"},  // "", address, ""
      // Real Linux output.
      {"2026-12-16 10:00:00 UDPv4 link remote: [AF_INET]127.0.0.1:1194", Kind::ServerAddress,
       "127.0.0.1"},
      {"2026-12-16 10:00:00 net_addr_v4_add: 10.8.0.2/24 dev tun1", Kind::ClientAddress,
       "10.8.0.2"},
      {"2026-12-16 10:00:00 net_addr_ptp_v4_add: 10.8.0.6 peer 10.8.0.5 dev tun1",
       Kind::ClientAddress, "10.8.0.6"},
      {"net_addr_v4_add: 10.8.0.2 dev tun1", Kind::None, ""},
      // Markers in an unexpected order change nothing and must not fail.
      {"link remote: host:1194 [x]", Kind::None, ""},
      {"netmask ifconfig a b c", Kind::None, ""},
      {"x ifconfignetmask", Kind::None, ""},
      {"ip addr add dev tun0 10.8.0.6/24", Kind::None, ""},
      {"broadcast ip addr add dev tun0 10.8.0.6/24", Kind::None, ""},
      {"ip addr add devbroadcast", Kind::None, ""},
  };
  for (const auto& c : cases) {
    const LineMeaning meaning = profile::ReadLine(c.line);
    EXPECT_EQ(meaning.kind, c.kind) << c.line;
    EXPECT_EQ(meaning.address, c.address) << c.line;
  }
}

// The inner loop splits any chunk larger than the free room. With finish false the trailing
// partial line is never emitted, as {"a","b\n","c"} giving only "ab" shows.
std::vector<std::string> Split(const std::vector<std::string>& chunks, bool finish = true) {
  profile::LineSplitter splitter;
  std::vector<std::string> lines;
  auto emit = [&](std::string_view line) { lines.emplace_back(line); };
  for (const auto& chunk : chunks) {
    std::string_view rest = chunk;
    while (!rest.empty()) {
      const auto n = std::min(rest.size(), splitter.Room());
      splitter.Feed(rest.substr(0, n), emit);
      rest.remove_prefix(n);
    }
  }
  if (finish) splitter.Finish(emit);
  return lines;
}

TEST(LineSplitter, Table) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(Split({"a\nb\r\n\nlast"}), (Lines{"a", "b", "", "last"}));
  EXPECT_EQ(Split({"one \r\r\n"}), (Lines{"one \r"}));  // only one carriage return goes
  EXPECT_EQ(Split({"tail\r"}), (Lines{"tail\r"}));      // no line feed: kept as it is
  EXPECT_EQ(Split({"a", "b\n", "c"}, false), (Lines{"ab"}));
  EXPECT_EQ(Split({}), Lines{});

  const std::string long_line(5000, 'x');
  // A full 4096-byte buffer is emitted as a line without waiting for a line feed, so 5000 bytes
  // give lines of 4096 and 904.
  EXPECT_EQ(Split({long_line + "\n"}), (Lines{std::string(4096, 'x'), std::string(904, 'x')}));
  const std::string exact(4096, 'y');
  // The line feed right after a full buffer then ends an empty line.
  EXPECT_EQ(Split({exact + "\nz\n"}), (Lines{exact, "", "z"}));

  // A carriage return that ends a full buffer waits for what follows it.
  const std::string crlf_at_edge = std::string(4095, 'c') + "\r\n";
  // Here 4095 bytes plus the carriage return fill the buffer. The carriage return is dropped once
  // the line feed arrives, and that line feed ends an empty line, as in the case above.
  EXPECT_EQ(Split({crlf_at_edge}), (Lines{std::string(4095, 'c'), ""}));
}

// Lines are i*37 bytes long for i below 40, i.e. 0 to 1443 bytes. Feeding one byte at a time puts
// every "\r\n" across two calls.
TEST(LineSplitter, ByteByByteEqualsAtOnce) {
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += std::string(static_cast<std::size_t>(i * 37 % 9000), 'q') + "\r\n";
  std::vector<std::string> single;
  for (char c : text) single.emplace_back(1, c);
  EXPECT_EQ(Split(single), Split({text}));
}

}  // namespace
