/*
 * Tests fileSender, the sink that appends formatted entries to a log file. send writes one entry
 * directly and returns a WriteError when opening or writing fails. Init starts a writer thread
 * that Parse feeds through a bounded queue, and repeats of a message are dropped until the clock
 * moves on. FileSenderTest supplies a Logger on a FakeClock with captured standard-error output,
 * and FileSinkPipeline adds the hook and Dispatch so entries travel from Logger::Log to the file.
 * Destroying a sink or dispatcher waits for queued work, so file contents are checked afterwards.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <sstream>

#include "logger/dispatch.hpp"
#include "logger/errors.hpp"
#include "logger/file_sender.hpp"
#include "logger/formatter.hpp"
#include "logger/log.hpp"
#include "support/logger_support.hpp"
#include "support/test_support.hpp"
#include "utils/errors.hpp"
#include "utils/paths.hpp"

namespace {

using logger::Level;
using testing_support::CapturedOutput;
using testing_support::FakeClock;
using testing_support::MakeEntry;
using testing_support::ReadAll;
using testing_support::TempDir;

// kArrow separates the level tag from the message in every formatted line.
const std::string kArrow = "\xE2\x96\xB6";

// Mirrors the formatter's line layout of tag, arrow and message, with each entry ending in a
// newline.
std::string Line(const std::string& tag, const std::string& message) {
  return tag + " " + kArrow + " " + message + "\n";
}

// getline drops the newlines, so the result compares against lines built without a trailing "\n",
// as in the 126-entry test.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Takes away the calling thread's right to ignore file permission bits (root has it), so that
// a read-only file is read-only for this thread and the threads it starts afterwards.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    // If the capabilities cannot be read, nothing is lowered and active_ stays false, so the
    // destructor restores nothing.
    if (capget(saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Both capability numbers fall in the first data struct's bits. Clearing them only in the
    // effective set keeps them permitted, so the destructor can raise them again.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // active_ records whether the lowering took effect, so only a real change is undone.
    active_ = capset(lowered) == 0;
  }
  ~WithoutPermissionOverride() {
    if (active_) capset(saved_);
  }
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

 private:
  static int capget(__user_cap_data_struct* data) {
    // Version 3 uses two data structs, and pid 0 targets the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return static_cast<int>(::syscall(SYS_capget, &header, data));
  }
  static int capset(__user_cap_data_struct* data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return static_cast<int>(::syscall(SYS_capset, &header, data));
  }

  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
};

class FileSenderTest : public testing::Test {
 protected:
  // The logger and every sink are built from the same FakeClock, so clock.Advance moves them
  // together.
  FileSenderTest() : log(clock.Clock()) {
    log.SetFormatter(std::make_shared<logger::formatter>());
    log.SetOutput(output.Sink());
  }

  logger::EntryPtr Entry(const std::string& message, logger::Fields fields = {}) {
    return MakeEntry(Level::Error, message, std::move(fields), &log);
  }
  // Copies target into the lambda so the path stays valid after the caller's string is gone.
  logger::LogPathProvider PathIs(std::string target) {
    return [target] { return target; };
  }

  TempDir dir;
  const std::string path = dir.file("skerrivane.log");
  FakeClock clock;
  CapturedOutput output;
  logger::Logger log;
};

TEST_F(FileSenderTest, SendAppendsTheFormattedTextCreatingTheFileWithMode0666) {
  logger::fileSender sink(clock.Clock(), PathIs(path));
  // A zero umask lets the mode the sink requests show unmasked; the old mask is restored right
  // after the send.
  const mode_t old_mask = ::umask(0);
  const auto first = sink.send(Entry("a: one", {{"error", errors::FromText("boom")}}));
  ::umask(old_mask);
  ASSERT_EQ(first, nullptr) << first->Error();
  EXPECT_EQ(sink.send(Entry("b: two")), nullptr);

  // The formatter puts an error field's text on the line after the message, so "boom\n" follows
  // the first line.
  EXPECT_EQ(ReadAll(path), Line("[ERRO]", "a: one") + "boom\n" + Line("[ERRO]", "b: two"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST_F(FileSenderTest, SendCreatesTheFileAgainAfterItWasDeleted) {
  logger::fileSender sink(clock.Clock(), PathIs(path));
  ASSERT_EQ(sink.send(Entry("a: one")), nullptr);
  // The second line can only appear if the sink opens the path again, creating the file anew.
  std::filesystem::remove(path);
  ASSERT_EQ(sink.send(Entry("b: two")), nullptr);
  EXPECT_EQ(ReadAll(path), Line("[ERRO]", "b: two"));
}

TEST_F(FileSenderTest, SendCreatesTheDataDirectoryAgainThroughGetLogPath) {
  const std::string data = dir.file("data");
  // STATE_DIRECTORY points GetLogPath at a directory inside the temp dir, which is removed
  // wholesale below.
  testing_support::ScopedEnv env("STATE_DIRECTORY", data);
  logger::fileSender sink(clock.Clock(), utils::GetLogPath);
  ASSERT_EQ(sink.send(Entry("a: one")), nullptr);
  std::filesystem::remove_all(data);
  ASSERT_EQ(sink.send(Entry("b: two")), nullptr);
  EXPECT_EQ(ReadAll(data + "/skerrivane.log"), Line("[ERRO]", "b: two"));
}

struct SendFailure {
  const char* name;
  std::function<std::string(const std::string& dir)> prepare;  // gives the log path
  std::string message;
  std::string platform_text;  // with {} for the path
};

class SendFailures : public FileSenderTest, public testing::WithParamInterface<SendFailure> {};

TEST_P(SendFailures, BecomeAWriteErrorWrappingThePlatformText) {
  const auto& c = GetParam();
  const std::string target = c.prepare(dir.path());
  logger::fileSender sink(clock.Clock(), PathIs(target));

  const auto error = sink.send(Entry("a: one"));

  ASSERT_NE(error, nullptr);
  auto record = std::dynamic_pointer_cast<const logger::WriteError>(error);
  ASSERT_NE(record, nullptr);
  std::string platform_text = c.platform_text;
  // Substitutes the target for the placeholder, e.g. "open {}: Is a directory" becomes "open
  // <target>: Is a directory".
  platform_text.replace(platform_text.find("{}"), 2, target);
  EXPECT_EQ(record->GetMessage(), c.message);
  EXPECT_EQ(record->GetInner()->Error(), platform_text);
  // The full text stacks the header, the sink's message, the platform text, a blank line and the
  // stack-trace header, in that order.
  EXPECT_TRUE(error->Error().starts_with("ERROR:\n" + c.message + "\n" + platform_text +
                                         "\n\nORIGINAL STACK TRACE:\n"))
      << error->Error();
  // The first frame of the stack names the sink's write operation.
  const auto lines = Lines(record->GetStack());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[1].find("fileSender::send"), std::string::npos) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(
    Platform, SendFailures,
    testing::Values(
        SendFailure{"MissingDirectory",
                    [](const std::string& dir) { return dir + "/missing/skerrivane.log"; },
                    "logger: Failed to open log file", "open {}: No such file or directory"},
        SendFailure{"DirectoryAtThePath",
                    [](const std::string& dir) {
                      std::filesystem::create_directory(dir + "/skerrivane.log");
                      return dir + "/skerrivane.log";
                    },
                    "logger: Failed to open log file", "open {}: Is a directory"},
        SendFailure{"DiskFull", [](const std::string&) { return std::string("/dev/full"); },
                    "logger: Failed to write to log file", "write {}: No space left on device"}),
    [](const testing::TestParamInfo<SendFailure>& param) { return std::string(param.param.name); });

TEST_F(FileSenderTest, SendToAReadOnlyFileFailsToOpen) {
  testing_support::WriteAll(path, "");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // Without this, a root run would open the 0444 file anyway and send would report no error.
  WithoutPermissionOverride unprivileged;
  logger::fileSender sink(clock.Clock(), PathIs(path));

  const auto error = sink.send(Entry("a: one"));

  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->Error().starts_with("ERROR:\nlogger: Failed to open log file\nopen " + path +
                                         ": Permission denied\n\n"))
      << error->Error();
  EXPECT_EQ(ReadAll(path), "");
}

TEST_F(FileSenderTest, ParseLetsEachMessageThroughOncePerWindow) {
  {
    logger::fileSender sink(clock.Clock(), PathIs(path));
    // Init starts the writer and Parse only queues, which is why the file is read after the sink's
    // scope ends.
    sink.Init();
    sink.Parse(Entry("a: x", {{"error", std::string("first")}}));
    sink.Parse(Entry("b: y"));
    // This repeat falls inside the window and is dropped even though its error text differs; "b:
    // y" in between does not reset it.
    sink.Parse(Entry("a: x", {{"error", std::string("second")}}));
    // Three seconds is enough to start a new window for "a: x", so "third" is written.
    clock.Advance(std::chrono::seconds(3));
    sink.Parse(Entry("a: x", {{"error", std::string("third")}}));
  }  // the writer finishes what waits before it stops
  EXPECT_EQ(ReadAll(path), Line("[ERRO]", "a: x") + "first\n" + Line("[ERRO]", "b: y") +
                               Line("[ERRO]", "a: x") + "third\n");
}

TEST_F(FileSenderTest, ParseKeepsAtMost126EntriesWaiting) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  // The first path lookup signals entered and then blocks until release, holding the writer
  // mid-send while Parse fills the queue.
  auto blockFirstSend = [&]() -> std::string {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return path;
  };
  {
    logger::fileSender sink(clock.Clock(), blockFirstSend);
    // Declared after the sink, so the writer is let go before the sink waits for it.
    struct Releaser {
      std::promise<void>& promise;
      ~Releaser() { promise.set_value(); }
    } releaser{release};

    sink.Init();
    sink.Parse(Entry("m0"));
    // Waiting here ensures m0 has already left the queue before the others arrive, which makes the
    // count below exact.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // m1 to m126 fill the waiting slots, and m127 to m199 are dropped rather than blocking Parse.
    for (int i = 1; i < 200; ++i) sink.Parse(Entry("m" + std::to_string(i)));
  }
  std::vector<std::string> expected;
  // i runs to 126 inclusive, giving 127 lines: m0, which was being written, plus the 126 that
  // waited.
  for (int i = 0; i <= 126; ++i) expected.push_back("[ERRO] " + kArrow + " m" + std::to_string(i));
  EXPECT_EQ(Lines(ReadAll(path)), expected);
}

// The whole path from the logging call: the hook, the dispatcher, the sink and its writer.
class FileSinkPipeline : public FileSenderTest {
 protected:
  void Wire(logger::LogPathProvider log_path) {
    // The dispatcher owns the only reference, so resetting it also waits for the file writer.
    auto sink = std::make_shared<logger::fileSender>(clock.Clock(), std::move(log_path));
    dispatch =
        std::make_unique<logger::Dispatch>(std::vector<std::shared_ptr<logger::sender>>{sink});
    // initSender calls Init on the sink, which starts its writer thread.
    dispatch->initSender();
    log.AddHook(dispatch->NewHook());
  }

  std::unique_ptr<logger::Dispatch> dispatch;
};

TEST_F(FileSinkPipeline, CopiesEntriesToTheFileInOrderWithoutOwnReports) {
  Wire(PathIs(path));
  log.Log(Level::Error, "a: x", {{"error", errors::FromText("one")}});
  log.Log(Level::Error, "b: y");
  log.Log(Level::Error, "a: x", {{"error", errors::FromText("two")}});
  // An own report is kept from the file; "logger:" alone is not one, so it reaches the file below.
  log.Log(Level::Error, "logger: z");
  log.Log(Level::Error, "logger:");
  log.Log(Level::Info, "c: info");
  // The logger filters Debug before any output, which is why standard error gets six writes, not
  // seven.
  log.Log(Level::Debug, "d: debug");
  dispatch.reset();  // hands on and writes everything still queued

  EXPECT_EQ(ReadAll(path), Line("[ERRO]", "a: x") + "one\n" + Line("[ERRO]", "b: y") +
                               Line("[ERRO]", "logger:") + Line("[INFO]", "c: info"));
  EXPECT_EQ(output.Writes().size(), 6u) << "standard error shows every entry but Debug";
}

TEST_F(FileSinkPipeline, EachFailedWriteIsReportedOnceOnStandardErrorOnly) {
  testing_support::WriteAll(path, "");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  WithoutPermissionOverride unprivileged;  // before the writer thread starts, which inherits it
  Wire(PathIs(path));

  const std::vector<std::string> messages = {"a: x", "b: y", "c: z"};
  for (const auto& message : messages) log.Log(Level::Error, message);
  // Each failed send produces an Error entry "logger: File send error" carrying the WriteError
  // text. Being an own report, it reaches standard error but never the file sink, so it cannot
  // fail again.
  const std::string report = Line("[ERRO]", "logger: File send error") +
                             "ERROR:\nlogger: Failed to open log file\nopen " + path +
                             ": Permission denied\n\nORIGINAL STACK TRACE:\n";
  auto reports = [&](const std::vector<std::string>& writes) {
    return std::count_if(writes.begin(), writes.end(),
                         [&](const std::string& text) { return text.starts_with(report); });
  };
  // Reports come from the writer thread, so the test waits for all three before tearing anything
  // down.
  ASSERT_TRUE(output.WaitFor([&](const auto& writes) { return reports(writes) == 3; }));
  dispatch.reset();

  const auto writes = output.Writes();
  EXPECT_EQ(reports(writes), 3) << "a report that reached the sink would have failed once more";
  // Six writes: the three original entries plus one report for each.
  EXPECT_EQ(writes.size(), 6u);
  EXPECT_EQ(ReadAll(path), "");
}

TEST(FileSenderDeathTest, FailureRaisedByThePathLookupEndsTheProcess) {
  // The threadsafe style re-executes the test binary to run the statement, which suits a body that
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeClock clock;
        logger::Logger log;
        logger::fileSender sink(clock.Clock(), []() -> std::string {
          // The raise happens inside the path lookup on the writer thread; the expected outcome is
          // exit code 2 with the error text on standard error.
          errors::Raise(utils::IoError::Make(errors::FromText("mkdir /nowhere: Permission denied"),
                                             "utils: Failed to create data directory"));
        });
        sink.Init();
        sink.Parse(MakeEntry(Level::Error, "a: x", {}, &log));
      },  // leaving the scope waits for the writer, which ends the process first
      testing::ExitedWithCode(2),
      "ERROR:\nutils: Failed to create data directory\nmkdir /nowhere: Permission denied\n");
}

TEST(LogModuleDeathTest, InitWiresStandardErrorAndTheLogFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  testing_support::ScopedEnv env("STATE_DIRECTORY", dir.path());
  // Before logger::Init, LogError prints key=value text; afterwards every entry reaches standard
  // error in the arrow format and, own reports aside, the log file under STATE_DIRECTORY. The
  // child checks the file itself and reports through its exit code. It removes the temp dir first
  // because _Exit skips destructors.
  EXPECT_EXIT(
      {
        logger::LogError("main: Before init", errors::FromText("early"));
        logger::Init();
        logger::LogError("main: Failed to init auth", errors::FromText("boom"));
        logger::LogError("logger: File send error", errors::FromText("own"));
        logger::LogError("main: Server error", errors::FromText("last"));
        const std::string log_path = utils::GetLogPath();
        const std::string expected = Line("[ERRO]", "main: Failed to init auth") + "boom\n" +
                                     Line("[ERRO]", "main: Server error") + "last\n";
        const bool written =
            testing_support::WaitUntil([&] { return ReadAll(log_path) == expected; });
        if (!written) std::fprintf(stderr, "log file holds:\n%s", ReadAll(log_path).c_str());
        std::filesystem::remove_all(dir.path());
        std::_Exit(written ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "^level=error msg=\"main: Before init\" error=\"early\"\n"
      "\\[ERRO\\] \xE2\x96\xB6 main: Failed to init auth\nboom\n"
      "\\[ERRO\\] \xE2\x96\xB6 logger: File send error\nown\n"
      "\\[ERRO\\] \xE2\x96\xB6 main: Server error\nlast\n$");
}

}  // namespace
