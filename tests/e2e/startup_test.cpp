// The built service as a process: its key file, its answers, and how start-up failures end it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "support/http_client.hpp"
#include "support/service_process.hpp"
#include "support/test_support.hpp"

namespace {

using testing_support::Http;
using testing_support::HttpCall;
using testing_support::kServicePort;
using testing_support::ServiceProcess;
using testing_support::TempDir;

// A GET of /ping carrying the given key.
HttpCall Ping(const std::string& key) {
  HttpCall call;
  call.target = "/ping";
  call.headers = {{"Auth-Key", key}};
  return call;
}

TEST(Startup, CreatesKeyOnceAndReusesIt) {
  TempDir dir;
  const std::string state = dir.file("state");
  std::string key;
  {
    ServiceProcess service({.state_dir = state});
    ASSERT_TRUE(service.WaitListening()) << service.Stderr();
    key = service.Key();
    // 32 lower-case hex characters.
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
    struct stat st {};
    ASSERT_EQ(::stat((state + "/auth").c_str(), &st), 0);
    // The key file is 0640 and the state directory 0700.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto answer = Http(kServicePort, Ping(key));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "");
    // An empty key is refused.
    EXPECT_EQ(Http(kServicePort, Ping("")).status, 401);
  }
  // The first service ended with its scope, so the port is free again; the same state directory
  // must yield the same key.
  ServiceProcess again({.state_dir = state});
  ASSERT_TRUE(again.WaitListening()) << again.Stderr();
  EXPECT_EQ(again.Key(), key);
  EXPECT_EQ(Http(kServicePort, Ping(key)).status, 200);
}

TEST(Startup, HandWrittenKeyWithLineBreakRefusesEverything) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("state"));
  testing_support::WriteAll(dir.file("state/auth"), "secret\n");
  ServiceProcess service({.state_dir = dir.file("state")});
  ASSERT_TRUE(service.WaitListening()) << service.Stderr();
  // A line break cannot travel in a header value, so no request can carry this key.
  for (const std::string key : {"secret", "secret%0A", "secret\\n", ""}) {
    EXPECT_EQ(Http(kServicePort, Ping(key)).status, 401) << key;
  }
  // The service leaves the hand-written file unchanged.
  EXPECT_EQ(testing_support::ReadAll(dir.file("state/auth")), "secret\n");
}

TEST(Startup, PortTakenEndsWithStatusTwoAfterMakingTheKey) {
  TempDir dir;
  ServiceProcess first({.state_dir = dir.file("first")});
  ASSERT_TRUE(first.WaitListening()) << first.Stderr();

  // A separate state directory, so only the port conflicts.
  ServiceProcess second({.state_dir = dir.file("second")});
  EXPECT_EQ(second.WaitExit(), 2);
  const std::string err = second.Stderr();
  EXPECT_NE(err.find("[ERRO] \xE2\x96\xB6 main: Server error\nlisten tcp 127.0.0.1:9770: bind: "),
            std::string::npos)
      << err;
  // The key was written before the bind failed.
  EXPECT_TRUE(std::filesystem::exists(dir.file("second/auth")));
  // The first copy is unaffected.
  EXPECT_EQ(Http(kServicePort, Ping(first.Key())).status, 200);
}

TEST(Startup, UnreadableKeyEndsWithStatusTwoWithoutListening) {
  TempDir dir;
  // A directory where the key file should be: reading it fails even for root.
  std::filesystem::create_directories(dir.file("state/auth"));
  ServiceProcess service({.state_dir = dir.file("state")});
  EXPECT_EQ(service.WaitExit(), 2);
  const std::string err = service.Stderr();
  EXPECT_NE(
      err.find("[ERRO] \xE2\x96\xB6 main: Failed to init auth\nERROR:\nauth: Failed to auth key\n"),
      std::string::npos)
      << err;
  // The service exited before ever opening its port.
  EXPECT_FALSE(testing_support::PortOpen(kServicePort));
}

TEST(Startup, DataDirectoryThatCannotBeMadeEndsWithStatusTwo) {
  TempDir dir;
  testing_support::WriteAll(dir.file("plain-file"), "x");
  // The state path names a regular file, so no directory can be made there.
  ServiceProcess service({.state_dir = dir.file("plain-file")});
  EXPECT_EQ(service.WaitExit(), 2);
  EXPECT_NE(service.Stderr().find("utils: Failed to create data directory"), std::string::npos)
      << service.Stderr();
}

}  // namespace
