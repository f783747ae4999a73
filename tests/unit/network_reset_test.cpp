#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/run_awaitable.hpp"
#include "support/test_support.hpp"
#include "utils/network_reset.hpp"

namespace {

using testing_support::ScopedEnv;

const std::string kBin = FIXTURES_DIR "/bin";

const std::string kSeries =
    "netsh interface ip delete destinationcache\n"
    "ipconfig /release\n"
    "ipconfig /renew\n"
    "arp -d *\n"
    "nbtstat -R\n"
    "nbtstat -RR\n"
    "ipconfig /flushdns\n"
    "ipconfig /registerdns\n";

// The stand-ins log each call when it runs; the log is complete when ResetNetworking returns, in
// the order of the series, whether the commands succeed or fail.
TEST(ResetNetworking, RunsTheEightCommandsInOrderWhateverTheyReturn) {
  for (const char* fail : {"0", "1"}) {
    SCOPED_TRACE(std::string("FAKE_COMMANDS_FAIL=") + fail);
    testing_support::TempDir dir;
    ScopedEnv path("PATH", kBin);
    ScopedEnv log("FAKE_CALL_LOG", dir.file("calls.log"));
    ScopedEnv failing("FAKE_COMMANDS_FAIL", fail);
    boost::asio::io_context io;
    testing_support::RunAwaitable(io, utils::ResetNetworking());
    EXPECT_EQ(testing_support::ReadAll(dir.file("calls.log")), kSeries);
  }
}

TEST(ResetNetworking, MissingProgramsOnlyEndTheirOwnSteps) {
  testing_support::TempDir dir;
  const std::string bin = dir.file("bin");
  std::filesystem::create_directory(bin);
  ScopedEnv path("PATH", bin);
  ScopedEnv log("FAKE_CALL_LOG", dir.file("calls.log"));
  boost::asio::io_context io;

  // None of the programs present: returns normally.
  testing_support::RunAwaitable(io, utils::ResetNetworking());
  EXPECT_FALSE(std::filesystem::exists(dir.file("calls.log")));

  // Only nbtstat present: its two steps run although the steps around them cannot start.
  std::filesystem::create_symlink(kBin + "/nbtstat", bin + "/nbtstat");
  testing_support::RunAwaitable(io, utils::ResetNetworking());
  EXPECT_EQ(testing_support::ReadAll(dir.file("calls.log")), "nbtstat -R\nnbtstat -RR\n");
}

}  // namespace
