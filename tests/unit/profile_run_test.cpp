// Profile runs against the scriptable fake OpenVPN and the stand-in Windows commands, in-process
// with short durations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <regex>

#include "event/bus.hpp"
#include "profile/module.hpp"
#include "profile/profile.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ReadAll;
using testing_support::RunAwaitable;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Holds the fake OpenVPN and, under bin, the Windows commands the module calls.
const std::string kFixtures = FIXTURES_DIR;

// One event as Drain saw it; `json` is empty for an event without Data.
struct Seen {
  std::string type;
  std::string json;
};

// Members are built in declaration order, so dir_ exists before the environment variables that
// name files in it. STATE_DIRECTORY receives the written config and credentials files, and PATH
// puts the fixture commands first. FAKE_IPCONFIG_OUTPUT picks the adapter listing that ipconfig
// prints, and FAKE_CALL_LOG collects one line per fixture command call. PROGRAMFILES(X86) is
// removed for the run.
class ProfileRun : public ::testing::Test {
 protected:
  ProfileRun()
      : state_env_("STATE_DIRECTORY", dir_.file("state")),
        path_env_("PATH", kFixtures + "/bin:" + std::string(std::getenv("PATH"))),
        ipconfig_env_("FAKE_IPCONFIG_OUTPUT", kFixtures + "/ipconfig/no-tap.txt"),
        calls_env_("FAKE_CALL_LOG", dir_.file("calls.log")),
        arch_env_("PROGRAMFILES(X86)", std::nullopt),
        listener_(bus_) {
    // Shortened delays keep the timing tests well under a second, and the short-run test's bounds
    // rely on these values.
    durations_.short_run = 300ms;
    durations_.short_run_report = 500ms;
    durations_.connect_timeout = 400ms;
    module_ = std::make_unique<profile::Module>(io_.get_executor(), bus_, taps_, durations_);
    // The fake is linked at root/openvpn/32/openvpn.exe under this root, and removing that link
    // makes a start fail.
    module_->root_dir = [this] { return dir_.file("root"); };
    fs::create_directories(dir_.file("root/openvpn/32"));
    fs::create_symlink(kFixtures + "/fake-openvpn", dir_.file("root/openvpn/32/openvpn.exe"));
    // Listening begins before any profile starts, so Drain sees every event.
    listener_.Listen();
  }

  void UseIpconfig(const std::string& fixture) {
    ::setenv("FAKE_IPCONFIG_OUTPUT", (kFixtures + "/ipconfig/" + fixture).c_str(), 1);
  }

  profile::ProfilePtr Make(const std::string& id, const std::string& script,
                           std::string username = "", std::string password = "") {
    return profile::Profile::Create(*module_, {id, script, username, password});
  }

  // Start is a coroutine; RunAwaitable runs io_ until it returns its error, which is null on
  // success.
  errors::Error Start(const profile::ProfilePtr& record, bool timeout = false) {
    return RunAwaitable(io_, record->Start(timeout));
  }

  // Runs the service's tasks until `done` holds, collecting events; false on time-out.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    // Drains before each check so `done` can look at the events. io_ is restarted because the
    // previous run_for leaves it stopped. It runs in 5 ms slices so the deadline is checked often.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io_.restart();
      io_.run_for(5ms);
    }
  }

  void Drain() {
    while (auto event = listener_.TryReceive()) {
      std::string json = event->Data ? event->Json() : "";
      seen_.push_back({event->Type, json});
    }
  }

  // The greedy capture takes the text between "output":" and the closing "}} at the end of the
  // JSON, so it depends on output being the last field. JSON escapes are left as they are.
  std::vector<std::string> Outputs() {
    std::vector<std::string> lines;
    for (const auto& s : seen_) {
      if (s.type != "output") continue;
      static const std::regex output_re(R"re("output":"(.*)"\}\}$)re");
      std::smatch m;
      if (std::regex_search(s.json, m, output_re)) lines.push_back(m[1]);
    }
    return lines;
  }

  std::size_t Count(const std::string& type) {
    return static_cast<std::size_t>(
        std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.type == type; }));
  }

  std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A stopped run must both leave the module's table and show "disconnected".
  bool Gone(const profile::ProfilePtr& record) {
    return !module_->Profiles.GetProfile(record->Id) && record->Status() == "disconnected";
  }

  TempDir dir_;
  ScopedEnv state_env_, path_env_, ipconfig_env_, calls_env_, arch_env_;
  boost::asio::io_context io_;
  event::Bus bus_;
  utils::LockedInterfaces taps_;
  profile::Durations durations_;
  std::unique_ptr<profile::Module> module_;
  event::Listener listener_;
  std::vector<Seen> seen_;
};

// AUTH in `tail` is replaced by the credentials file path before comparing.
TEST_F(ProfileRun, ArgumentListsFilesAndModes) {
  struct Case {
    std::string name, ipconfig, username, password;
    std::vector<std::string> tail;  // the arguments after "--config PATH --verb 2"
    std::string auth_content;       // empty: no credentials file
  };
  const std::vector<Case> cases = {
      {"no credentials, no adapter", "no-tap.txt", "", "", {"--script-security", "1"}, ""},
      {"user only",
       "no-tap.txt",
       "u",
       "",
       {"--script-security", "1", "--auth-user-pass", "AUTH"},
       "u\n\n"},
      {"password only",
       "no-tap.txt",
       "",
       "p",
       {"--script-security", "1", "--auth-user-pass", "AUTH"},
       "\np\n"},
      {"both, with an adapter",
       "two-taps.txt",
       "user name",
       "pa ss",
       {"--dev-node", "Local Area Connection 10", "--script-security", "1", "--auth-user-pass",
        "AUTH"},
       "user name\npa ss\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    UseIpconfig(c.ipconfig);
    const std::string id = "case " + std::to_string(n++);
    const std::string argv_file = dir_.file(id + ".argv");
    // The script already starts with "client" and the config file must equal it exactly, so
    // nothing is added to it when it is written.
    const std::string script = "client\n#fake argv " + argv_file + "\n#fake hang\n";
    auto record = Make(id, script, c.username, c.password);
    ASSERT_EQ(Start(record), nullptr) << c.name;
    // Waits for at least the four lines "--config PATH --verb 2", since the file may still be
    // being written.
    ASSERT_TRUE(RunUntil([&] { return fs::exists(argv_file) && Lines(argv_file).size() >= 4; }))
        << c.name;
    const std::string config = dir_.file("state/" + id + ".ovpn");
    const std::string auth = dir_.file("state/" + id + ".auth");
    std::vector<std::string> expected{"--config", config, "--verb", "2"};
    for (const auto& arg : c.tail) expected.push_back(arg == "AUTH" ? auth : arg);
    EXPECT_EQ(Lines(argv_file), expected) << c.name;
    EXPECT_EQ(ReadAll(config), script) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    // Config and credentials files must be readable and writable by their owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    // A credentials file is written only when a username or password is given. It holds each on
    // its own line, e.g. "u\n\n" for a user alone.
    if (c.auth_content.empty()) {
      EXPECT_FALSE(fs::exists(auth)) << c.name;
    } else {
      EXPECT_EQ(ReadAll(auth), c.auth_content) << c.name;
      ASSERT_EQ(::stat(auth.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
    ASSERT_EQ(RunAwaitable(io_, record->Stop()), nullptr);
    ASSERT_TRUE(RunUntil([&] { return Gone(record); })) << c.name;
    EXPECT_FALSE(fs::exists(config)) << c.name;
    EXPECT_FALSE(fs::exists(auth)) << c.name;
  }
}

TEST_F(ProfileRun, ConnectThenStop) {
  auto record = Make("office",
                     "#fake stdout UDPv4 link remote: [AF_INET]203.0.113.5:1194\n"
                     "#fake stderr some warning\n"
                     "#fake stdout /sbin/ifconfig tun0 10.8.0.6 netmask 255.255.255.0\n"
                     "#fake stdout Initialization Sequence Completed\n#fake hang\n");
  ASSERT_EQ(Start(record), nullptr);
  // Nothing of the run has happened yet: events render the live record as it is now.
  Drain();
  // Right after Start there are exactly two events: an update showing "connecting" with a zero
  // timestamp and empty addresses, then the service-wide "disconnected".
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].type, "update");
  EXPECT_NE(
      seen_[0].json.find(
          R"("data":{"id":"office","status":"connecting","timestamp":0,"server_addr":"","client_addr":""})"),
      std::string::npos)
      << seen_[0].json;
  EXPECT_EQ(seen_[1].type, "disconnected");
  ASSERT_TRUE(RunUntil([&] { return record->Status() == "connected"; }));
  // The server address comes from the "[AF_INET]" form of the remote line, and the client address
  // from the ifconfig line.
  EXPECT_EQ(record->ServerAddr(), "203.0.113.5");
  EXPECT_EQ(record->ClientAddr(), "10.8.0.6");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Timestamp is in whole seconds since the epoch and must lie within two seconds of one second
  // before now.
  EXPECT_NEAR(static_cast<double>(record->Timestamp()), static_cast<double>(now - 1), 2.0);
  EXPECT_TRUE(module_->Profiles.GetStatus());
  // The four outputs are three stdout lines and one stderr line, so both streams reach the event
  // bus.
  RunUntil([&] { return Outputs().size() >= 4; });
  EXPECT_EQ(Outputs().size(), 4u);
  EXPECT_GE(Count("connected"), 1u);

  ::setenv("FAKE_COMMANDS_FAIL", "1", 1);
  // FAKE_COMMANDS_FAIL makes every fixture command fail during the stop, yet Stop still returns no
  // error.
  ASSERT_EQ(RunAwaitable(io_, record->Stop()), nullptr);
  ::unsetenv("FAKE_COMMANDS_FAIL");
  // Events carry the live record, so the status each update showed is gone; count them:
  // connecting, server address, client address, connected, disconnecting (and later
  // disconnected), each followed by the service-wide event.
  Drain();
  EXPECT_GE(Count("update"), 5u);
  // Every step of the reset runs, in order, although each fails.
  EXPECT_EQ(
      Lines(dir_.file("calls.log")),
      (std::vector<std::string>{"ipconfig /all", "netsh interface ip delete destinationcache",
                                "ipconfig /release", "ipconfig /renew", "arp -d *", "nbtstat -R",
                                "nbtstat -RR", "ipconfig /flushdns", "ipconfig /registerdns"}));
  ASSERT_TRUE(RunUntil([&] { return Gone(record); }));
  // The sixth update is the final "disconnected". Each update has one matching service-wide event,
  // six in all.
  EXPECT_EQ(Count("update"), 6u);
  EXPECT_EQ(Count("connected") + Count("disconnected"), 6u);
  EXPECT_EQ(record->ServerAddr(), "");
  EXPECT_EQ(record->Timestamp(), 0);
  EXPECT_FALSE(module_->Profiles.GetStatus());
  // The 2 s argument bounds the wait.
  RunAwaitable(io_, record->Wait(), 2s);  // returns once the clean-up is over
  for (const auto& entry : fs::directory_iterator(dir_.file("state")))
    ADD_FAILURE() << entry.path();
  // A stopped run is stopped: nothing more happens.
  const auto before = seen_.size();
  EXPECT_EQ(RunAwaitable(io_, record->Stop()), nullptr);
  Drain();
  EXPECT_EQ(seen_.size(), before);
}

// Runs shorter than short_run are reported only short_run_report after start, and longer runs when
// they end. The crash ends at once, yet must take at least 450 ms, close to the 500 ms delay. The
// 350 ms run passes the 300 ms limit, so it is reported at about 350 ms, checked from 340 ms.
TEST_F(ProfileRun, ShortRunsAreReportedFiveSecondsAfterStartLongerOnesAtOnce) {
  struct Case {
    std::string name, script;
    std::chrono::milliseconds min, max;
  };
  // short_run 300 ms, short_run_report 500 ms.
  const std::vector<Case> cases = {
      {"crash right away", "#fake stdout bye\n#fake exit 1\n", 450ms, 2000ms},
      {"ends after the short-run limit", "#fake sleep 350\n#fake exit 0\n", 340ms, 2000ms},
  };
  for (const auto& c : cases) {
    auto record = Make("short", c.script);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Start(record), nullptr) << c.name;
    ASSERT_TRUE(RunUntil([&] { return !module_->Profiles.GetProfile("short"); })) << c.name;
    ASSERT_TRUE(RunUntil([&] { return record->Status() == "disconnected"; })) << c.name;
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.min) << c.name;
    EXPECT_LE(took, c.max) << c.name;
    // Waits out the clean-up before the next case reuses the id "short".
    RunAwaitable(io_, record->Wait(), 2s);
  }
  // The "ends after" case must not have waited for the report delay: it ended at ~350 ms and
  // was reported then, the crash only at 500 ms. Their order of events shows it too.
  EXPECT_EQ(Count("update"), 4u);
}

// With the link removed the start fails at once. The record still reaches "disconnected" only
// after the report delay. The files written before the failure, credentials included, must be
// removed.
TEST_F(ProfileRun, MissingProgramFailsTheStartAndCleansUp) {
  fs::remove(dir_.file("root/openvpn/32/openvpn.exe"));
  auto record = Make("missing", "client\n", "u", "p");
  const auto started = std::chrono::steady_clock::now();
  const auto err = Start(record);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("ERROR:\nprofile: Failed to start openvpn\n"), std::string::npos)
      << err->Error();
  // The second place OpenVPN is looked for is named in the failure.
  EXPECT_NE(err->Error().find("openvpn_win/32/openvpn.exe"), std::string::npos) << err->Error();
  EXPECT_FALSE(module_->Profiles.GetProfile("missing"));
  ASSERT_TRUE(RunUntil([&] { return record->Status() == "disconnected"; }));
  // "connecting" once the files were written, "disconnected" after the report delay.
  EXPECT_EQ(Count("update"), 2u);
  // 450 ms is the 500 ms report delay less some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
  EXPECT_FALSE(fs::exists(dir_.file("state/missing.ovpn")));
  EXPECT_FALSE(fs::exists(dir_.file("state/missing.auth")));
}

// The first run ends on its own, and its clean-up waits out the short-run delay. The second run,
// started meanwhile under the same id, must keep the config it wrote.
TEST_F(ProfileRun, NewerRunKeepsItsFilesWhileTheOldCleanUpWaits) {
  auto first = Make("same", "#fake exit 0\n");
  ASSERT_EQ(Start(first), nullptr);
  ASSERT_TRUE(RunUntil([&] { return !module_->Profiles.GetProfile("same"); }));
  // The first run's clean-up now waits out the short-run delay; start again meanwhile.
  auto second = Make("same", "second run\n#fake hang\n");
  ASSERT_EQ(Start(second), nullptr);
  ASSERT_TRUE(RunUntil([&] { return first->Status() == "disconnected"; }));
  RunAwaitable(io_, first->Wait(), 2s);
  // After the first run's clean-up, the file still holds the second run's script.
  EXPECT_EQ(ReadAll(dir_.file("state/same.ovpn")), "second run\n#fake hang\n");
  EXPECT_EQ(module_->Profiles.GetProfile("same"), second);
  ASSERT_EQ(RunAwaitable(io_, second->Stop()), nullptr);
  ASSERT_TRUE(RunUntil([&] { return Gone(second); }));
}

// A second Start under an id that is already running returns no error but emits nothing. It keeps
// the first record in the table and leaves its config file unchanged.
TEST_F(ProfileRun, DuplicateStartChangesNothing) {
  auto first = Make("dup", "#fake hang\n");
  ASSERT_EQ(Start(first), nullptr);
  RunUntil([&] { return !seen_.empty(); });
  const auto before = seen_.size();
  auto second = Make("dup", "other\n");
  EXPECT_EQ(Start(second), nullptr);
  Drain();
  EXPECT_EQ(seen_.size(), before);
  EXPECT_EQ(module_->Profiles.GetProfile("dup"), first);
  EXPECT_EQ(ReadAll(dir_.file("state/dup.ovpn")), "#fake hang\n");
  ASSERT_EQ(RunAwaitable(io_, first->Stop()), nullptr);
  ASSERT_TRUE(RunUntil([&] { return Gone(first); }));
}

TEST_F(ProfileRun, UnusableIdsAreRefused) {
  // The NUL id is built with an explicit length of 5 so the NUL stays in.
  const std::vector<std::string> ids{"a/b", "a\\b", "c:x", std::string("nul\0x", 5), "../up"};
  for (const auto& id : ids) {
    auto record = Make(id, "#fake hang\n");
    EXPECT_NE(Start(record), nullptr) << id;
    EXPECT_FALSE(module_->Profiles.GetProfile(id)) << id;
  }
  Drain();
  // A refused id fails before any event is sent.
  EXPECT_TRUE(seen_.empty());
}

// With the timeout flag, the run must connect within connect_timeout, 400 ms. Reaching the server
// address is not enough, so one "timeout_error" follows.
TEST_F(ProfileRun, TimeoutKillsARunThatDoesNotConnect) {
  auto record = Make("slow", "#fake stdout UDPv4 link remote: [AF_INET]1.2.3.4:1194\n#fake hang\n");
  ASSERT_EQ(Start(record, true), nullptr);
  ASSERT_TRUE(RunUntil([&] { return Count("timeout_error") == 1; }));
  ASSERT_TRUE(RunUntil([&] { return Gone(record); }));
  // No network reset for a time-out.
  EXPECT_EQ(Lines(dir_.file("calls.log")), std::vector<std::string>{"ipconfig /all"});

  auto fast = Make("fast", "#fake stdout Initialization Sequence Completed\n#fake hang\n");
  ASSERT_EQ(Start(fast, true), nullptr);
  // A condition that never holds makes RunUntil pump events for the full 700 ms, past the 400 ms
  // limit, so a late time-out would be caught.
  RunUntil([] { return false; }, 700ms);
  EXPECT_EQ(Count("timeout_error"), 1u);
  EXPECT_EQ(fast->Status(), "connected");
  ASSERT_EQ(RunAwaitable(io_, fast->Stop()), nullptr);
  ASSERT_TRUE(RunUntil([&] { return Gone(fast); }));
}

TEST_F(ProfileRun, ResetSendsTheHangUpSignal) {
  // The on-hup directive makes the fake print "got SIGHUP" on each hangup, so each output line
  // after "ready" counts one Reset.
  auto record = Make("hup", "#fake on-hup got SIGHUP\n#fake stdout ready\n#fake hang\n");
  ASSERT_EQ(Start(record), nullptr);
  ASSERT_TRUE(RunUntil([&] { return Outputs().size() == 1; }));
  const std::string status = record->Status();
  EXPECT_EQ(record->Reset(), nullptr);
  ASSERT_TRUE(RunUntil([&] { return Outputs().size() == 2; }));
  EXPECT_EQ(Outputs().back(), "got SIGHUP");
  // Reset sends the signal but leaves the status as it was.
  EXPECT_EQ(record->Status(), status);
  // ResetProfiles reaches this running record too, giving the third line.
  module_->Profiles.ResetProfiles();
  ASSERT_TRUE(RunUntil([&] { return Outputs().size() == 3; }));
  ASSERT_EQ(RunAwaitable(io_, record->Stop()), nullptr);
  ASSERT_TRUE(RunUntil([&] { return Gone(record); }));
  // A record without a running process resets successfully and does nothing.
  EXPECT_EQ(record->Reset(), nullptr);
}

TEST_F(ProfileRun, AdapterIsReleasedAndHandedOutAgain) {
  // one-tap.txt lists a single adapter, so only one run at a time gets "--dev-node". Once a has
  // left the table, c gets it.
  UseIpconfig("one-tap.txt");
  auto argv_of = [&](const std::string& id) { return Lines(dir_.file(id + ".argv")); };
  auto script = [&](const std::string& id) {
    return "#fake argv " + dir_.file(id + ".argv") + "\n#fake hang\n";
  };
  auto has_dev_node = [](const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--dev-node") != args.end();
  };
  auto a = Make("a", script("a"));
  auto b = Make("b", script("b"));
  ASSERT_EQ(Start(a), nullptr);
  ASSERT_EQ(Start(b), nullptr);
  ASSERT_TRUE(RunUntil([&] { return argv_of("a").size() >= 4 && argv_of("b").size() >= 4; }));
  EXPECT_TRUE(has_dev_node(argv_of("a")));
  EXPECT_FALSE(has_dev_node(argv_of("b")));
  ASSERT_EQ(RunAwaitable(io_, a->Stop()), nullptr);
  // Waits only for a to leave the table, which is enough for its adapter to be handed out again.
  ASSERT_TRUE(RunUntil([&] { return !module_->Profiles.GetProfile("a"); }));
  auto c = Make("c", script("c"));
  ASSERT_EQ(Start(c), nullptr);
  ASSERT_TRUE(RunUntil([&] { return argv_of("c").size() >= 4; }));
  EXPECT_TRUE(has_dev_node(argv_of("c")));
  for (const auto& record : {b, c}) ASSERT_EQ(RunAwaitable(io_, record->Stop()), nullptr);
  ASSERT_TRUE(RunUntil([&] { return Gone(a) && Gone(b) && Gone(c); }));
}

TEST_F(ProfileRun, OutputLinesAndAuthErrors) {
  // "#fake raw" writes its text with "\\n" and "\\r\\n" turned into line breaks and adds no line
  // feed of its own. The 5000-byte run splits into 4096 and 904 bytes. The "\r\n" right after it
  // yields an empty line, "CRLF line" loses its carriage return, and "unterminated" is flushed
  // when the stream ends.
  auto record = Make("lines", "#fake raw " + std::string(5000, 'x') +
                                  "\\n\\r\\nCRLF line\\r\\n\n"
                                  "#fake stdout AUTH: Received control message: AUTH_FAILED\n"
                                  "#fake stdout SIGTERM[soft,auth-failure] received\n"
                                  "#fake raw unterminated\n#fake exit 0\n");
  ASSERT_EQ(Start(record), nullptr);
  ASSERT_TRUE(RunUntil([&] { return Gone(record); }));
  const std::vector<std::string> expected{std::string(4096, 'x'),
                                          std::string(904, 'x'),
                                          "",
                                          "CRLF line",
                                          "AUTH: Received control message: AUTH_FAILED",
                                          "SIGTERM[soft,auth-failure] received",
                                          "unterminated"};
  EXPECT_EQ(Outputs(), expected);
  // Two failures within the window give one "auth_error"; it changes no status.
  EXPECT_EQ(Count("auth_error"), 1u);
  EXPECT_EQ(Count("update"), 2u);  // "connecting" and "disconnected" only
}

}  // namespace
