// The service acting on its own: the keep-alive watchdog and the sleep/wake detector, in-process
// with short durations and a clock the test moves.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/python_listener.hpp"
#include "support/service_harness.hpp"

namespace {

using testing_support::Eventually;

using namespace std::chrono_literals;
using testing_support::PythonListener;
using testing_support::ServiceHarness;

// The watchdog checks every 200 ms and treats pings older than 600 ms as too old; the event stream
// pings every 100 ms, so a live client answers several times within each max age.
void ShortWatchdog(app::Settings& s) {
  s.profile.watchdog_period = 200ms;
  s.profile.ping_max_age = 600ms;
  s.events.pingPeriod = 100ms;
  s.events.readDeadline = 2s;
}

// Two profiles run with no event client connected. The watchdog must stop both, leaving GET
// /profile with the empty object "{}\n", and run exactly one network reset per stopped profile.
TEST(KeepAliveWatchdog, StopsEveryProfileWhenNoClientKeepsTheStreamAlive) {
  ServiceHarness service(ShortWatchdog);
  ASSERT_EQ(service.StartProfile("one", "#fake hang\n"), 200);
  ASSERT_EQ(service.StartProfile("two", "#fake hang\n"), 200);
  EXPECT_TRUE(Eventually([&] { return service.Call("GET", "/profile").body == "{}\n"; }));
  // Each stop reset the network.
  const auto resets = [&] {
    // Each search restarts one byte past the previous match, so every occurrence in the call log
    // is counted once.
    const std::string calls = service.CallLog();
    std::size_t n = 0;
    for (auto pos = calls.find("ipconfig /registerdns"); pos != std::string::npos;
         pos = calls.find("ipconfig /registerdns", pos + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return resets() == 2; })) << service.CallLog();
  std::this_thread::sleep_for(300ms);  // the next watchdog check finds nothing to stop
  // The count still at 2 after one more watchdog period shows that no reset runs once nothing is
  // left running.
  EXPECT_EQ(resets(), 2u);
}

TEST(KeepAliveWatchdog, LeavesProfilesAloneWhileAClientAnswersPings) {
  ServiceHarness service(ShortWatchdog);
  // The profile starts only after the client has opened the event stream, so the watchdog never
  // sees a profile without an answering client.
  PythonListener client(service.port(), service.key(), service.dir().file("events.txt"));
  ASSERT_TRUE(client.WaitOpen());
  ASSERT_EQ(service.StartProfile("kept", "#fake hang\n"), 200);
  std::this_thread::sleep_for(1500ms);  // several watchdog periods and ping max ages
  EXPECT_NE(service.Call("GET", "/profile").body.find("\"kept\""), std::string::npos);
  // No netsh in the call log shows that the watchdog ran no network commands while the client
  // answered.
  EXPECT_EQ(service.CallLog().find("netsh"), std::string::npos);
  EXPECT_EQ(service.Call("POST", "/stop").body, "null\n");
}

// A wall clock the test can move forward; otherwise it runs with real time.
class MovableClock {
 public:
  // The offset is read under the same mutex that Jump writes under, so service threads calling Now
  // while the test thread jumps see either the old offset or the new one.
  std::chrono::system_clock::time_point Now() {
    std::lock_guard lock(mutex_);
    return std::chrono::system_clock::now() + offset_;
  }
  void Jump(std::chrono::system_clock::duration by) {
    std::lock_guard lock(mutex_);
    offset_ += by;
  }

 private:
  std::mutex mutex_;
  // A zero offset makes Now equal to system_clock::now until the first Jump.
  std::chrono::system_clock::duration offset_{};
};

// Each fake profile prints "ready" and answers SIGHUP by printing "<id> got SIGHUP". A one-minute
// forward jump of the clock the service reads must reset each profile, which shows up as that
// output, exactly once per profile.
TEST(SleepWake, AClockJumpResetsEveryRunningProfileOnce) {
  auto clock = std::make_shared<MovableClock>();
  ServiceHarness service([clock](app::Settings& s) {
    // The service reads time through this lambda. It holds the shared_ptr, so the clock lives as
    // long as the settings do.
    s.now = [clock] { return clock->Now(); };
    s.watch = watch::Settings{20ms, 1ms, 7ms, 1500ms, 1000ms};
  });
  PythonListener client(service.port(), service.key(), service.dir().file("events.txt"));
  ASSERT_TRUE(client.WaitOpen());
  ASSERT_EQ(
      service.StartProfile("a", "#fake on-hup a got SIGHUP\n#fake stdout ready\n#fake hang\n"),
      200);
  ASSERT_EQ(
      service.StartProfile("b", "#fake on-hup b got SIGHUP\n#fake stdout ready\n#fake hang\n"),
      200);
  // Waiting for both "ready" outputs makes sure each process is running and can answer SIGHUP
  // before the clock jumps.
  ASSERT_FALSE(client.WaitFor({"\"output\":\"ready\"", "\"id\":\"b\""}).empty());
  ASSERT_FALSE(client.WaitFor({"\"output\":\"ready\"", "\"id\":\"a\""}).empty());
  clock->Jump(std::chrono::minutes(1));
  EXPECT_FALSE(client.WaitFor({"a got SIGHUP"}).empty());
  EXPECT_FALSE(client.WaitFor({"b got SIGHUP"}).empty());
  std::this_thread::sleep_for(500ms);  // time for a second reset to show, if there were one
  std::size_t hups = 0;
  // The comparison is a bool, which adds 0 or 1, so each message counts once however often it
  // repeats the text.
  for (const auto& message : client.Messages())
    hups += message.find("got SIGHUP") != std::string::npos;
  EXPECT_EQ(hups, 2u);
  EXPECT_EQ(service.Call("POST", "/stop").status, 200);
}

// With no client, POST /wakeup returns 404 after at least 250 ms. With a listener opened with the
// extra true argument, it returns 200 with an empty text/plain body, and the listener receives the
// wakeup event with null data.
TEST(WakeupProbe, AnsweredByAClientAndNotWithoutOne) {
  ServiceHarness service;
  std::this_thread::sleep_for(250ms);  // past the start-up grace of LastAwake
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(service.Call("POST", "/wakeup").status, 404);
  // This lower bound shows that the service waited through its checks before answering 404, rather
  // than failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  PythonListener client(service.port(), service.key(), service.dir().file("events.txt"), true);
  ASSERT_TRUE(client.WaitOpen());
  const auto answer = service.Call("POST", "/wakeup");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(client.WaitFor({"\"type\":\"wakeup\",\"data\":null"}).empty());
}

}  // namespace
