/*
 * Tests the Logger end to end with a FakeClock, a captured output sink and RecordingHook
 * instances. Entries below the logger's level are dropped before any hook sees them. Hooks run in
 * the order added and only for the levels they list, and a hook error stops the later hooks while
 * the entry is still written. Hook and write failures are looked for on standard error. A threaded
 * test checks that concurrent Log calls produce whole, unmixed writes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "logger/formatter.hpp"
#include "logger/logger.hpp"
#include "support/logger_support.hpp"

namespace {

using logger::Level;
using testing_support::CapturedOutput;
using testing_support::FakeClock;

// Records the entries it sees; optionally fails, to stop the hooks after it.
class RecordingHook : public logger::Hook {
 public:
  // calls is shared between hooks so one vector records their relative order, and it must outlive
  // the hook. When fail is set, Fire records the call first and then returns an error.
  RecordingHook(std::string name, std::vector<std::string>* calls, std::vector<Level> levels,
                bool fail = false)
      : name_(std::move(name)), calls_(calls), levels_(std::move(levels)), fail_(fail) {}

  std::vector<Level> Levels() const override { return levels_; }
  errors::Error Fire(const logger::EntryPtr& entry) override {
    calls_->push_back(name_ + ":" + entry->message);
    entries.push_back(entry);
    return fail_ ? errors::FromText("hook refused") : nullptr;
  }

  // Keeps each EntryPtr so a test can inspect the entry's time, logger pointer and fields after
  // Log returns.
  std::vector<logger::EntryPtr> entries;

 private:
  std::string name_;
  std::vector<std::string>* calls_;
  std::vector<Level> levels_;
  bool fail_;
};

const std::vector<Level> kAllLevels = {Level::Panic, Level::Fatal, Level::Error,
                                       Level::Warn,  Level::Info,  Level::Debug};

class LoggerTest : public testing::Test {
 protected:
  // log is built from clock, which is declared before it and so constructed first. The plain
  // formatter makes the output comparable byte for byte with the format tests.
  LoggerTest() : log(clock.Clock()) {
    log.SetFormatter(std::make_shared<logger::formatter>());
    log.SetOutput(output.Sink());
  }

  FakeClock clock;
  CapturedOutput output;
  logger::Logger log;
  std::vector<std::string> calls;
};

TEST_F(LoggerTest, DebugIsDroppedBeforeHooksAtLevelInfo) {
  auto hook = std::make_shared<RecordingHook>("h", &calls, kAllLevels);
  log.AddHook(hook);
  // The tests here rely on a new Logger starting at Info.
  ASSERT_EQ(log.GetLevel(), Level::Info);

  log.Log(Level::Debug, "d");
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(output.Writes().empty());

  log.Log(Level::Info, "i");
  EXPECT_EQ(calls, std::vector<std::string>{"h:i"});
  EXPECT_EQ(output.Writes(), std::vector<std::string>{"[INFO] \xE2\x96\xB6 i\n"});
}

TEST_F(LoggerTest, DebugPassesOnceTheLevelAllowsIt) {
  log.SetLevel(Level::Debug);
  log.Log(Level::Debug, "d");
  EXPECT_EQ(output.Writes(), std::vector<std::string>{" \xE2\x96\xB6 d\n"});
}

// refusing lists only Error. For the Warn entry it is skipped and last runs. For the Error entry
// its failure keeps last from running, which gives the four calls expected below.
TEST_F(LoggerTest, HooksRunInOrderForTheirLevelsAndStopAtTheFirstError) {
  auto first = std::make_shared<RecordingHook>("first", &calls, kAllLevels);
  auto refusing =
      std::make_shared<RecordingHook>("refusing", &calls, std::vector<Level>{Level::Error}, true);
  auto last = std::make_shared<RecordingHook>("last", &calls, kAllLevels);
  log.AddHook(first);
  log.AddHook(refusing);
  log.AddHook(last);

  testing::internal::CaptureStderr();
  log.Log(Level::Error, "e");
  log.Log(Level::Warn, "w");
  const std::string reports = testing::internal::GetCapturedStderr();

  EXPECT_EQ(calls, (std::vector<std::string>{"first:e", "refusing:e", "first:w", "last:w"}));
  EXPECT_NE(reports.find("hook refused"), std::string::npos) << reports;
  // A failing hook does not keep the entry from the output.
  EXPECT_EQ(output.Writes().size(), 2u);
}

TEST_F(LoggerTest, EntryCarriesItsLoggerTimeAndFields) {
  auto hook = std::make_shared<RecordingHook>("h", &calls, kAllLevels);
  log.AddHook(hook);
  clock.Advance(std::chrono::seconds(5));

  log.Log(Level::Error, "main: Server error", {{"error", errors::FromText("boom")}});

  ASSERT_EQ(hook->entries.size(), 1u);
  const auto& entry = *hook->entries[0];
  EXPECT_EQ(entry.level, Level::Error);
  EXPECT_EQ(entry.message, "main: Server error");
  EXPECT_EQ(entry.time, clock.Now());
  EXPECT_EQ(entry.logger, &log);
  ASSERT_EQ(entry.fields.size(), 1u);
  EXPECT_EQ(logger::Plain(entry.fields.at("error")), "boom");
  EXPECT_EQ(output.Writes(),
            std::vector<std::string>{"[ERRO] \xE2\x96\xB6 main: Server error\nboom\n"});
}

// Each thread writes 200 entries whose error text is 100 copies of its own letter, so any
// interleaving inside a write would show up as mixed letters or lines.
TEST_F(LoggerTest, EntriesFromManyThreadsAreWrittenWhole) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  {
    // std::jthread joins when this block ends, so every Log call has returned before Writes() is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kEach; ++i) {
          log.Log(Level::Error, "t" + std::to_string(t),
                  {{"error", errors::FromText(std::string(100, static_cast<char>('a' + t)))}});
        }
      });
    }
  }
  const auto writes = output.Writes();
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& text : writes) {
    // The digit after the message's leading t tells which thread wrote the entry, and so fixes the
    // letter its error line must repeat.
    const char c = text[text.find(" t") + 2];
    const int t = c - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(text, "[ERRO] \xE2\x96\xB6 t" + std::string(1, c) + "\n" +
                        std::string(100, static_cast<char>('a' + t)) + "\n");
  }
}

// The sink always returns io_error. The failure is expected as a report on standard error, since
// Log gives the caller no result.
TEST_F(LoggerTest, FailedWriteIsReportedOnStandardError) {
  log.SetOutput([](std::string_view) { return std::make_error_code(std::errc::io_error); });
  testing::internal::CaptureStderr();
  log.Log(Level::Error, "e");
  const std::string reports = testing::internal::GetCapturedStderr();
  EXPECT_NE(reports.find("logger: Failed to write entry"), std::string::npos) << reports;
}

}  // namespace
