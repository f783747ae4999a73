// The HTTP API and the event stream of the built binary, with the fake OpenVPN beside a copy of
// the binary and the stand-in Windows commands on PATH.
#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.hpp"
#include "support/python_listener.hpp"
#include "support/service_process.hpp"
#include "support/test_support.hpp"

namespace {

using testing_support::Count;

using testing_support::Eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HttpAnswer;
using testing_support::HttpCall;
using testing_support::kServicePort;
using testing_support::PythonListener;
using testing_support::ReadAll;
using testing_support::ServiceProcess;
using testing_support::TempDir;

const std::string kFixtures = FIXTURES_DIR;

class Api : public ::testing::Test {
 protected:
  Api() {
    // Lays out root/openvpn/32/openvpn.exe beside the copied binary; the fake is linked, not
    // copied, into place.
    fs::create_directories(dir_.file("root/openvpn/32"));
    fs::create_symlink(kFixtures + "/fake-openvpn", dir_.file("root/openvpn/32/openvpn.exe"));
    binary_ = testing_support::CopyServiceBinary(dir_.file("root"));
  }

  void StartService() {
    service_ = std::make_unique<ServiceProcess>(ServiceProcess::Options{
        .state_dir = dir_.file("state"),
        .binary = binary_,
        .env = {{"FAKE_IPCONFIG_OUTPUT", kFixtures + "/ipconfig/one-tap.txt"},
                {"FAKE_CALL_LOG", dir_.file("calls.log")}},
        .path_prefix = kFixtures + "/bin"});
    ASSERT_TRUE(service_->WaitListening()) << service_->Stderr();
    key_ = service_->Key();
  }

  // A fatal failure here skips the test body.
  void SetUp() override { StartService(); }

  // Runs still going would outlive the service, which the test harness ends abruptly.
  void TearDown() override {
    // service_ is null only if it was reset and never restarted. Errors from /stop are swallowed
    // because the service may already have exited.
    if (!service_) return;
    try {
      Call("POST", "/stop");
    } catch (const std::exception&) {
    }
  }

  // Every request carries the service's key and gets 30 s. Content-Type is sent only when one is
  // given.
  HttpAnswer Call(const std::string& method, const std::string& target,
                  const std::string& body = "", const std::string& content_type = "") {
    HttpCall call;
    call.method = method;
    call.target = target;
    call.body = body;
    call.headers = {{"Auth-Key", key_}};
    if (!content_type.empty()) call.headers.emplace_back("Content-Type", content_type);
    return testing_support::Http(kServicePort, call, 30s);
  }

  // Sends the profile as JSON; `script` travels as its data field.
  HttpAnswer StartProfile(const std::string& id, const std::string& script,
                          const std::string& username = "", const std::string& password = "") {
    boost::json::object body{
        {"id", id}, {"data", script}, {"username", username}, {"password", password}};
    return Call("POST", "/profile", boost::json::serialize(body), "application/json");
  }

  std::vector<std::string> StateFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.file("state"))) {
      names.push_back(entry.path().filename().string());
    }
    // Sorted, so comparisons with fixed lists do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  std::string binary_;
  std::unique_ptr<ServiceProcess> service_;
  std::string key_;
};

TEST_F(Api, FullSession) {
  // The listener connects before the profile starts, so it receives the connected event.
  PythonListener ui(kServicePort, key_, dir_.file("events.txt"));
  ASSERT_TRUE(ui.WaitOpen());
  const auto started =
      StartProfile("office",
                   "client\n#fake stdout UDPv4 link remote: [AF_INET]203.0.113.5:1194\n"
                   "#fake stdout /sbin/ip addr add dev tun0 10.8.0.6/24 broadcast 10.8.0.255\n"
                   "#fake stdout Initialization Sequence Completed\n#fake hang\n",
                   "alice", "s3cret");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, "null\n");
  EXPECT_EQ(started.Header("Content-Type"), "application/json; charset=utf-8");

  EXPECT_FALSE(ui.WaitFor({R"("type":"connected","data":null)"}).empty());
  EXPECT_FALSE(
      ui.WaitFor(
            {R"("type":"output","data":{"id":"office","output":"Initialization Sequence Completed"}})"})
          .empty());
  const auto listing = Call("GET", "/profile");
  EXPECT_EQ(listing.status, 200);
  EXPECT_TRUE(
      listing.body.starts_with(R"({"office":{"id":"office","status":"connected","timestamp":)"))
      << listing.body;
  EXPECT_TRUE(listing.body.ends_with(R"(,"server_addr":"203.0.113.5","client_addr":"10.8.0.6"}})"
                                     "\n"))
      << listing.body;
  EXPECT_EQ(Call("GET", "/status").body, "{\"status\":true}\n");
  // Besides the key file, a started profile keeps its config and a credentials file under its id.
  EXPECT_EQ(StateFiles(), (std::vector<std::string>{"auth", "office.auth", "office.ovpn"}));
  EXPECT_EQ(ReadAll(dir_.file("state/office.auth")), "alice\ns3cret\n");

  const auto stopped = Call("DELETE", "/profile", R"({"id":"office"})", "application/json");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "null\n");
  // The reset ran before the answer, in order.
  const std::string calls = ReadAll(dir_.file("calls.log"));
  EXPECT_NE(calls.find("netsh interface ip delete destinationcache\nipconfig /release\n"
                       "ipconfig /renew\narp -d *\nnbtstat -R\nnbtstat -RR\nipconfig /flushdns\n"
                       "ipconfig /registerdns\n"),
            std::string::npos)
      << calls;
  EXPECT_FALSE(ui.WaitFor({R"("status":"disconnected")", R"("server_addr":"")"}).empty());
  EXPECT_EQ(Call("GET", "/profile").body, "{}\n");
  EXPECT_EQ(Call("GET", "/status").body, "{\"status\":false}\n");
  // Polled, because the profile's files disappear only after the answer.
  EXPECT_TRUE(Eventually([&] { return StateFiles() == std::vector<std::string>{"auth"}; }));
  // Every message was one event: an id, a type and data.
  for (const auto& message : ui.Messages()) {
    // `{"id":"` is 7 characters, so `","type":"` at offset 39 means every event id was exactly 32
    // characters long.
    EXPECT_TRUE(message.starts_with("{\"id\":\"") && message.find("\",\"type\":\"") == 39)
        << message;
  }
  // The password never left the service.
  EXPECT_EQ(ReadAll(dir_.file("events.txt")).find("s3cret"), std::string::npos);
}

TEST_F(Api, AnswersOfEachEndpoint) {
  struct Case {
    std::string method, target, body, content_type;
    int status;
    std::string expected_body;
    std::optional<std::string> expected_type;
  };
  const std::string json = "application/json; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::vector<Case> cases = {
      {"GET", "/profile", "", "", 200, "{}\n", json},
      {"GET", "/status", "", "", 200, "{\"status\":false}\n", json},
      {"POST", "/stop", "ignored", "", 200, "null\n", json},
      {"DELETE", "/profile", R"({"id":"nobody"})", "application/json", 200, "null\n", json},
      {"POST", "/profile", "", "application/json", 400, "", std::nullopt},
      {"POST", "/profile", R"({"id":"x","timeout":"yes"})", "application/json", 400, "",
       std::nullopt},
      {"DELETE", "/profile?Id=%zz", "", "", 400, "", std::nullopt},
      {"GET", "/events", "", "", 400, "Bad Request\n", std::nullopt},
      {"PUT", "/profile", "", "", 404, "404 page not found", text},
      {"GET", "/ping", "", "", 200, "", text},
  };
  for (const auto& c : cases) {
    const auto answer = Call(c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(answer.body, c.expected_body) << c.method << " " << c.target;
    if (c.expected_type) {
      EXPECT_EQ(answer.Header("Content-Type"), c.expected_type) << c.method << " " << c.target;
    } else if (c.status == 400 && c.target != "/events") {
      EXPECT_FALSE(answer.Header("Content-Type")) << c.method << " " << c.target;
    }
  }
  // Requesting /events again is a second refused handshake, the fifth logged error counted below:
  // two bad POST bodies, the bad query, and two handshakes.
  EXPECT_EQ(Call("GET", "/events").Header("Sec-Websocket-Version"), "13");
  // Every unreadable body and the refused handshakes were logged, nothing was started.
  EXPECT_TRUE(Eventually([&] { return Count(service_->Stderr(), "handlers: Handler error") == 5; }))
      << service_->Stderr();
  EXPECT_EQ(Call("GET", "/profile").body, "{}\n");
  // POST redirect keeps the method.
  const auto redirected = Call("POST", "/stop/");
  EXPECT_EQ(redirected.status, 307);
  EXPECT_EQ(redirected.Header("Location"), "/stop");
}

TEST_F(Api, FailuresReachTheLogFileRateLimited) {
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Call("POST", "/profile", "", "application/json").status, 400);
  EXPECT_TRUE(
      Eventually([&] { return Count(service_->Stderr(), "handlers: Handler error") == 3; }));
  const std::string log_path = dir_.file("state/skerrivane.log");
  // The log file keeps only one of the three, because they came within the rate-limit window.
  ASSERT_TRUE(Eventually([&] { return Count(ReadAll(log_path), "handlers: Handler error") == 1; }));
  // A body that cannot be read is a plain error: its text alone follows the message.
  EXPECT_EQ(ReadAll(log_path), "[ERRO] \xE2\x96\xB6 handlers: Handler error\nEOF\n");
  // After the window the same message passes again; a failed start carries a whole record.
  std::this_thread::sleep_for(3100ms);
  // Removing the linked program makes the next start fail on the server side.
  fs::remove(dir_.file("root/openvpn/32/openvpn.exe"));
  EXPECT_EQ(StartProfile("no program", "client\n").status, 500);
  ASSERT_TRUE(Eventually([&] { return Count(ReadAll(log_path), "handlers: Handler error") == 2; }));
  const std::string log = ReadAll(log_path);
  EXPECT_NE(log.find("EOF\n[ERRO] \xE2\x96\xB6 handlers: Handler error\nERROR:\n"
                     "profile: Failed to start openvpn\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\n\nORIGINAL STACK TRACE:\n"), std::string::npos) << log;
  // The record ends with exactly one line break, not a blank line.
  EXPECT_EQ(log.back(), '\n');
  EXPECT_NE(log[log.size() - 2], '\n');
}

TEST_F(Api, ListingOrderEscapingAndStopEverything) {
  for (const std::string id : {"z", "a&b", "<x>", "M"}) {
    ASSERT_EQ(StartProfile(id, "#fake hang\n").status, 200) << id;
  }
  const std::string listing = Call("GET", "/profile").body;
  // Byte order of the ids: "<x>" (0x3C), "M", "a&b", "z".
  const auto lt = listing.find(R"("\u003cx\u003e":{"id":"\u003cx\u003e")");
  const auto m = listing.find(R"("M":{"id":"M")");
  const auto amp = listing.find(R"("a\u0026b":{"id":"a\u0026b")");
  const auto z = listing.find(R"("z":{"id":"z")");
  ASSERT_NE(lt, std::string::npos) << listing;
  EXPECT_TRUE(lt < m && m < amp && amp < z) << listing;
  EXPECT_EQ(listing.find_first_of("<>&"), std::string::npos) << listing;

  EXPECT_EQ(Call("POST", "/stop").body, "null\n");
  // Stopping everything resets once per profile: four profiles give four registerdns calls.
  EXPECT_EQ(Count(ReadAll(dir_.file("calls.log")), "ipconfig /registerdns"), 4u);
  EXPECT_TRUE(Eventually([&] { return Call("GET", "/profile").body == "{}\n"; }));
}

TEST_F(Api, DeleteTakesTheIdFromTheQuery) {
  ASSERT_EQ(StartProfile("by query", "#fake hang\n").status, 200);
  ASSERT_EQ(StartProfile("other", "#fake hang\n").status, 200);
  // The plus in the query decodes to a space, matching "by query".
  EXPECT_EQ(Call("DELETE", "/profile?Id=by+query").body, "null\n");
  EXPECT_TRUE(Eventually([&] {
    const std::string listing = Call("GET", "/profile").body;
    return listing.find("by query") == std::string::npos &&
           listing.find("other") != std::string::npos;
  }));
  EXPECT_EQ(Call("POST", "/stop").status, 200);
}

TEST_F(Api, LeftoverFilesOfADeadProcessAreRemovedOnlyByTheCopyThatListens) {
  ASSERT_EQ(StartProfile("running", "#fake hang\n", "u", "p").status, 200);
  // A second copy cannot listen and must leave the first copy's files alone.
  ServiceProcess second({.state_dir = dir_.file("state"), .binary = binary_});
  // Exit status 2 is the failed bind, as in the start-up test with the port taken.
  EXPECT_EQ(second.WaitExit(), 2);
  EXPECT_TRUE(fs::exists(dir_.file("state/running.ovpn")));
  EXPECT_TRUE(fs::exists(dir_.file("state/running.auth")));
  // The first copy dies without cleaning up; the next start removes what it left.
  service_.reset();
  ASSERT_TRUE(fs::exists(dir_.file("state/running.auth")));
  testing_support::WriteAll(dir_.file("state/notes.txt"), "kept");
  StartService();
  // The dead copy's .ovpn and .auth files are gone, while the unrelated notes.txt remains.
  EXPECT_EQ(StateFiles(), (std::vector<std::string>{"auth", "notes.txt", "skerrivane.log"}));
}

std::size_t CountEntries(const std::string& dir) {
  std::size_t n = 0;
  // directory_iterator skips "." and "..", so this counts only real entries.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

// Children of `pid` that have ended but were not reaped.
std::size_t Zombies(pid_t pid) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name in parentheses may itself hold spaces or ')', so the last ')' is used. In
    // "12 (sh) Z 7 …", the text after ") " yields state Z and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid && state == 'Z') ++n;
  }
  return n;
}

TEST_F(Api, HundredStartStopCyclesLeaveNothingBehind) {
  // Descriptor and thread counts are read from the service's /proc entry.
  const std::string proc = "/proc/" + std::to_string(service_->pid());
  // Warm up once so that lazily made resources (the log file, thread pools) exist already.
  ASSERT_EQ(StartProfile("warm", "#fake hang\n").status, 200);
  ASSERT_EQ(Call("DELETE", "/profile?Id=warm").status, 200);
  ASSERT_TRUE(Eventually([&] { return StateFiles() == std::vector<std::string>{"auth"}; }, 15s));
  // The baseline is taken after the warm-up, so later counts compare like with like.
  const std::size_t fds = CountEntries(proc + "/fd");
  const std::size_t threads = CountEntries(proc + "/task");

  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(
        StartProfile("cycle", "#fake stdout line " + std::to_string(i) + "\n#fake hang\n", "u", "p")
            .status,
        200)
        << i;
    ASSERT_EQ(Call("DELETE", "/profile?Id=cycle").status, 200) << i;
    ASSERT_TRUE(Eventually([&] { return Call("GET", "/profile").body == "{}\n"; })) << i;
  }
  // Short runs are reported 5 s after their start; then every file is gone.
  EXPECT_TRUE(Eventually([&] { return StateFiles() == std::vector<std::string>{"auth"}; }, 20s))
      << StateFiles().size();
  // Polled, because descriptors from the last runs may close shortly after the files go.
  EXPECT_TRUE(Eventually([&] { return CountEntries(proc + "/fd") == fds; }, 5s))
      << CountEntries(proc + "/fd") << " vs " << fds;
  EXPECT_EQ(CountEntries(proc + "/task"), threads);
  // Every child the service started must have been reaped.
  EXPECT_EQ(Zombies(service_->pid()), 0u);
}

}  // namespace
