/*
 * Tests two pieces of TAP adapter handling: utils::parseIpconfig, fed fixture files and hand-built
 * text, and the code that runs `ipconfig /all` (GetTaps and LockedInterfaces). The parser keeps an
 * adapter only from a block under an "Ethernet adapter <name>:" header that has a TAP line, a
 * Physical Address line and a further line, and it returns the adapters sorted byte-wise by name.
 * The fixture class sets PATH to the fixture bin directory and sets the FAKE_ variables, which
 * choose the ipconfig output and exit status. Each run appends its command line to calls.log, so
 * tests can count runs. LockedInterfaces reserves adapters by Id and hands out the first
 * unreserved one in name order.
 */
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_awaitable.hpp"
#include "support/test_support.hpp"
#include "utils/errors.hpp"
#include "utils/taps.hpp"

namespace {

namespace asio = boost::asio;
using testing_support::RunAwaitable;
using testing_support::ScopedEnv;
using utils::Interface;
using utils::Interfaces;

// FIXTURES_DIR comes from the build; the parser cases read from its ipconfig subdirectory, and
// kBin becomes the whole PATH in the fixture.
const std::string kFixtures = FIXTURES_DIR;
const std::string kBin = kFixtures + "/bin";

std::string Fixture(const std::string& name) {
  return kFixtures + "/ipconfig/" + name;
}

// These are the two adapters in two-taps.txt; they are expected in the order kLan10, kLan2.
const Interface kLan2{"00-FF-3A-1B-2C-4D", "Local Area Connection 2"};
const Interface kLan10{"00-FF-7E-90-11-A2", "Local Area Connection 10"};

TEST(ParseIpconfig, RealOutputs) {
  struct Case {
    const char* file;
    Interfaces expected;
  };
  const std::vector<Case> cases{
      {"no-tap.txt", {}},
      {"one-tap.txt", {kLan2}},
      // Listed 2 first, sorted byte-wise: "...10" comes before "...2".
      {"two-taps.txt", {kLan10, kLan2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(utils::parseIpconfig(testing_support::ReadAll(Fixture(c.file))), c.expected);
  }
}

TEST(ParseIpconfig, LinesAndBlocks) {
  struct Case {
    const char* name;
    std::string text;
    Interfaces expected;
  };
  // The cases below show that a block records its adapter only when a further non-empty line
  // follows both the TAP line and the address line inside that block. `next` is that further line.
  const std::string tap = "   Description . . . : TAP-Windows Adapter V9\n";
  const std::string address = "   Physical Address. . : 00-FF-00-00-00-01\n";
  const std::string next = "   DHCP Enabled. . . : Yes\n";
  const Interface a{"00-FF-00-00-00-01", "A"};
  // "Ethernet adapter " with its trailing space is 17 bytes. The name is taken from after that
  // prefix up to the colon, and the address is the text between the first two colons of its line,
  // with spaces and tabs trimmed.
  const std::vector<Case> cases{
      {"empty output", "", {}},
      {"LF only", "Ethernet adapter A:\n" + tap + address + next, {a}},
      {"CR LF",
       "Ethernet adapter A:\r\n   TAP-Windows Adapter\r\n   Physical Address: "
       "00-FF-00-00-00-01\r\n   DHCP\r\n",
       {a}},
      {"last line without a line feed records",
       "Ethernet adapter A:\n" + tap + address + "   DHCP Enabled. . . : Yes",
       {a}},
      {"address before the TAP line", "Ethernet adapter A:\n" + address + tap + next, {a}},
      {"empty lines never record", "Ethernet adapter A:\n" + tap + address + "\n\r\n\n", {}},
      {"no line after both before the next header",
       "Ethernet adapter A:\n" + tap + address + "Ethernet adapter B:\n" + next,
       {}},
      {"a header of another kind counts as a line of the block before",
       "Ethernet adapter A:\n" + tap + address + "Wireless LAN adapter Wi-Fi:\n",
       {a}},
      {"non-TAP block with an address",
       "Ethernet adapter A:\n   Description : Intel\n" + address + next,
       {}},
      {"TAP flag does not carry into the next block",
       "Ethernet adapter A:\n" + tap + "Ethernet adapter B:\n" + address + next,
       {}},
      {"lines before any header are ignored", tap + address + next, {}},
      {"the rest of a recorded block is ignored",
       "Ethernet adapter A:\n" + tap + address + next +
           "   Physical Address. . : 00-FF-00-00-00-02\n" + tap + next,
       {a}},
      {"header with an empty name", "Ethernet adapter :\n" + tap + address + next, {}},
      {"header with nothing after the prefix", "Ethernet adapter \n" + tap + address + next, {}},
      {"header shorter than 17 bytes is an ordinary line",
       "Ethernet adapter A:\n" + tap + "Ethernet adapter\n" + address + next,
       {a}},
      {"name ends at a further occurrence of the prefix",
       "Ethernet adapter A:Ethernet adapter B:\n" + tap + address + next,
       {a}},
      {"address between the first two colons, trimmed",
       "Ethernet adapter A:\n" + tap + "Physical Address:\t 00-FF-00-00-00-01 \t: more\n" + next,
       {a}},
      {"address line without a colon gives no address",
       "Ethernet adapter A:\n" + tap + "   Physical Address 00-FF\n" + next,
       {}},
      {"address line without a colon clears an earlier address",
       "Ethernet adapter A:\n" + tap + address + "Physical Address\n" + next,
       {}},
      {"CR inside a line stays",
       "Ethernet adapter A\r:\n" + tap + address + next,
       {{"00-FF-00-00-00-01", "A\r"}}},
      {"names keep their bytes",
       "Ethernet adapter Verbindung \xc3\xa9:\n" + tap + address + next,
       {{"00-FF-00-00-00-01", "Verbindung \xc3\xa9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::parseIpconfig(c.text), c.expected);
  }
}

TEST(ParseIpconfig, SortsNamesByteWise) {
  std::string text;
  // Every name gets a complete block, so all seven are recorded; only the order of the result is
  // being tested.
  for (const char* name : {"b", "a2", "\xc3\xa9", "a10", "B", "a", "a1"}) {
    text += std::string("Ethernet adapter ") + name + ":\nTAP-Windows Adapter\n" +
            "Physical Address: id-" + name + "\nx\n";
  }
  std::vector<std::string> names;
  for (const auto& adapter : utils::parseIpconfig(text)) names.push_back(adapter.Name);
  // Bytes at or above 0x80 sort after every ASCII letter.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a1", "a10", "a2", "b", "\xc3\xa9"}));
}

class TapsWithStandIn : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  ScopedEnv path{"PATH", kBin};
  ScopedEnv log{"FAKE_CALL_LOG", dir.file("calls.log")};
  ScopedEnv output{"FAKE_IPCONFIG_OUTPUT", Fixture("two-taps.txt")};
  // Here the status variable is set from nullopt, unlike the "3" case below, which makes ipconfig
  // fail; with nullopt the fixture's ipconfig succeeds.
  ScopedEnv status{"FAKE_IPCONFIG_STATUS", std::nullopt};
  asio::io_context io;
  // taps holds the reservations shared by every Acquire in a test; each test gets a fresh fixture
  // object and so starts with none reserved.
  utils::LockedInterfaces taps;

  // Runs one AcquireTap on io through RunAwaitable and returns the result. Each call runs ipconfig
  // again.
  utils::LockedInterfaces::Acquired Acquire() { return RunAwaitable(io, taps.AcquireTap()); }
};

TEST_F(TapsWithStandIn, GetTapsRunsIpconfigAll) {
  const utils::TapsResult result = RunAwaitable(io, utils::GetTaps());
  ASSERT_FALSE(result.error) << result.error->Error();
  EXPECT_EQ(result.interfaces, (Interfaces{kLan10, kLan2}));
  EXPECT_EQ(testing_support::ReadAll(dir.file("calls.log")), "ipconfig /all\n");
}

// Trace with two-taps.txt: the first call gets kLan10, which sorts first; the second gets kLan2;
// the third finds both reserved and returns no adapter and no error, so running out is not an
// error.
TEST_F(TapsWithStandIn, AcquireHandsOutInNameOrderUntilExhaustedAndAgainAfterRelease) {
  auto first = Acquire();
  ASSERT_FALSE(first.error);
  EXPECT_EQ(first.adapter, kLan10);
  auto second = Acquire();
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.adapter, kLan2);

  auto none = Acquire();
  EXPECT_FALSE(none.error);
  EXPECT_FALSE(none.adapter);

  // Released by a value from an earlier discovery: the Id is what counts.
  taps.ReleaseTap(Interface{kLan10.Id, "renamed meanwhile"});
  EXPECT_FALSE(taps.IsReserved(kLan10.Id));
  EXPECT_TRUE(taps.IsReserved(kLan2.Id));
  EXPECT_EQ(Acquire().adapter, kLan10);

  // Releasing what is not reserved changes nothing.
  taps.ReleaseTap(Interface{"00-00-00-00-00-00", "unknown"});
  EXPECT_TRUE(taps.IsReserved(kLan10.Id));
  EXPECT_TRUE(taps.IsReserved(kLan2.Id));

  // Every call discovers anew.
  std::string expected;
  for (int i = 0; i < 4; ++i) expected += "ipconfig /all\n";
  EXPECT_EQ(testing_support::ReadAll(dir.file("calls.log")), expected);
}

TEST_F(TapsWithStandIn, OneAdapterAndNone) {
  {
    // This override lasts only for this block; when the block ends, the fixture's two-taps output
    // applies again.
    ScopedEnv one("FAKE_IPCONFIG_OUTPUT", Fixture("one-tap.txt"));
    EXPECT_EQ(Acquire().adapter, kLan2);
    auto taken = Acquire();
    EXPECT_FALSE(taken.error);
    EXPECT_FALSE(taken.adapter);
    taps.ReleaseTap(kLan2);
    EXPECT_EQ(Acquire().adapter, kLan2);
  }
  {
    ScopedEnv none("FAKE_IPCONFIG_OUTPUT", Fixture("no-tap.txt"));
    // A new LockedInterfaces starts with no reservations, so the empty result comes from the
    // no-tap output alone.
    utils::LockedInterfaces fresh;
    auto result = RunAwaitable(io, fresh.AcquireTap());
    EXPECT_FALSE(result.error);
    EXPECT_FALSE(result.adapter);
  }
}

// Both ways of failing, a bad exit status (with the fixture bin on PATH) and an empty directory as
// PATH, must give a CommandError with the same message and a different inner cause.
TEST_F(TapsWithStandIn, IpconfigFailureIsACommandErrorAndReservesNothing) {
  testing_support::TempDir empty_path;
  struct Case {
    const char* name;
    std::optional<std::string> status;
    std::string path;
    std::string cause;
  };
  const std::vector<Case> cases{
      {"non-zero exit status", "3", kBin, "exit status 3"},
      {"program missing", std::nullopt, empty_path.path(),
       "exec ipconfig: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv status_env("FAKE_IPCONFIG_STATUS", c.status);
    ScopedEnv path_env("PATH", c.path);

    const utils::TapsResult taps_result = RunAwaitable(io, utils::GetTaps());
    EXPECT_TRUE(taps_result.interfaces.empty());  // the output is not looked at
    ASSERT_TRUE(taps_result.error);

    const auto acquired = Acquire();
    EXPECT_FALSE(acquired.adapter);
    ASSERT_TRUE(acquired.error);
    const auto kind = std::dynamic_pointer_cast<const utils::CommandError>(acquired.error);
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->GetMessage(), "utils: Failed to exec ipconfig");
    ASSERT_TRUE(kind->GetInner());
    EXPECT_EQ(kind->GetInner()->Error(), c.cause);
    // After a failed discovery neither adapter may stay reserved, so a later Acquire with good
    // output still gets both.
    EXPECT_FALSE(taps.IsReserved(kLan10.Id));
    EXPECT_FALSE(taps.IsReserved(kLan2.Id));
  }
}

// Acquisitions racing on two threads never hand out one adapter twice.
TEST_F(TapsWithStandIn, ConcurrentAcquireHandsEachAdapterOutOnce) {
  // Six tasks compete for two adapters: exactly two should get one, and four should get none, with
  // no error.
  constexpr int kTasks = 6;
  std::vector<utils::LockedInterfaces::Acquired> results(kTasks);
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    // The handler ignores the exception_ptr, stores each result under its own index and counts
    // completions in the atomic done.
    asio::co_spawn(io, taps.AcquireTap(),
                   [&, i](std::exception_ptr, utils::LockedInterfaces::Acquired result) {
                     results[i] = std::move(result);
                     ++done;
                   });
  }
  std::vector<std::thread> threads;
  // Two threads run the same io_context, so the acquisitions can interleave; run_for bounds each
  // thread at 20 seconds.
  for (int t = 0; t < 2; ++t) threads.emplace_back([&] { io.run_for(std::chrono::seconds(20)); });
  for (auto& thread : threads) thread.join();

  ASSERT_EQ(done.load(), kTasks);
  std::multiset<std::string> handed_out;
  for (const auto& result : results) {
    EXPECT_FALSE(result.error);
    if (result.adapter) handed_out.insert(result.adapter->Id);
  }
  // A multiset keeps duplicates, so an adapter handed out twice would show up twice and fail the
  // comparison.
  EXPECT_EQ(handed_out, (std::multiset<std::string>{kLan10.Id, kLan2.Id}));
}

}  // namespace
