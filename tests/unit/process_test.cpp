/*
 * Exercises the platform process layer: how StartProcess and RunCommand start children, what
 * arguments, environment, descriptors and signal state the children get, the statuses Wait
 * reports, and that children are reaped whether they are waited for or dropped. Many tests run the
 * scripted fake OpenVPN through FakeOpenvpnRun, which writes a config of "#fake" directives and
 * starts the fake with a pipe's write end as its stdout. The test keeps the pipe's read end and
 * reads it with ReadUntil or ReadToEnd. RunAwaitable drives each coroutine to completion on one
 * io_context. Reaped asks the kernel, through waitpid, whether a pid has stopped being a child.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_support.hpp"

namespace {

namespace asio = boost::asio;
using platform::CommandResult;
using platform::OutputPipe;
using platform::Process;
using platform::ProgramLookup;
using platform::WaitResult;
using testing_support::RunAwaitable;

// Built by literal concatenation at compile time, so FIXTURES_DIR must expand to a string literal.
const std::string kFakeOpenvpn = FIXTURES_DIR "/fake-openvpn";

// True when `pid` is no child of this process any more, neither running nor a zombie.
bool Reaped(int pid) {
  // With WNOHANG, a running child makes waitpid return 0 and an unreaped one makes it return its
  // pid. Only a pid that is no child at all gives -1 with ECHILD.
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Reads from `pipe` until `buffer` holds `text` (or the stream ends); returns what was read.
asio::awaitable<std::string> ReadUntil(asio::readable_pipe& pipe, std::string& buffer,
                                       std::string text) {
  // as_tuple hands the error back as a value, so end of stream or a failed read never throws. The
  // error is dropped and the buffer returned as it stands, so a short read shows up in the
  // caller's comparison. Reading may go past `text`, and everything read stays in the caller's
  // buffer. Repeated calls on one buffer therefore return all output so far, e.g. "ready\n" and
  // then "ready\ngot hup\n".
  auto [ec, n] = co_await asio::async_read_until(pipe, asio::dynamic_buffer(buffer), text,
                                                 asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  co_return buffer;
}

// Completes only once every write end of the pipe is closed, in the child and in this process
// alike. A write end left open anywhere makes it wait forever.
asio::awaitable<std::string> ReadToEnd(asio::readable_pipe& pipe) {
  std::string out;
  auto [ec, n] = co_await asio::async_read(pipe, asio::dynamic_buffer(out),
                                           asio::as_tuple(asio::use_awaitable));
  (void)n;
  // async_read into a dynamic buffer stops only on an error, so eof is the one expected way to
  // finish.
  EXPECT_EQ(ec, asio::error::eof);
  co_return out;
}

// A fake OpenVPN run with a config made of `script` lines; its stdout goes to `out`.
class FakeOpenvpnRun {
 public:
  FakeOpenvpnRun(asio::io_context& io, const std::vector<std::string>& script,
                 std::vector<std::string> extra_args = {})
      : out(io.get_executor()) {
    std::string config = "client\n";
    for (const auto& line : script) config += line + "\n";
    testing_support::WriteAll(dir.file("profile.ovpn"), config);
    std::error_code ec;
    out = platform::CreateOutputPipe(io.get_executor(), ec);
    EXPECT_FALSE(ec) << ec.message();
    std::vector<std::string> args{"--config", dir.file("profile.ovpn")};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    process = platform::StartProcess(io.get_executor(), kFakeOpenvpn, args, ProgramLookup::Exact,
                                     std::move(out.writer), {}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // A test that fails half-way leaves no child behind.
  ~FakeOpenvpnRun() { process.Kill(); }

  // Owns the config file for the life of the run.
  testing_support::TempDir dir;
  // The test reads the child's stdout from `out.reader`.
  OutputPipe out;
  Process process;
  // Shared by successive ReadUntil calls, so it accumulates all output read so far.
  std::string buffer;
};

// The fake's "#fake argv FILE" directive writes each argument it received on its own line. Quotes,
// globs, "$HOME", a tab and shell separators come back unchanged, which shows that nothing
// re-parses them. The empty string comes back as an empty line, so an empty argument is passed
// rather than dropped.
TEST(Process, ArgumentsReachTheChildOneByOneAndUnchanged) {
  asio::io_context io;
  testing_support::TempDir dir;
  const std::string argv_file = dir.file("argv.txt");
  const std::vector<std::string> extra{"a b",
                                       "",
                                       "*",
                                       "$HOME",
                                       "'single'",
                                       "\"double\"",
                                       "tab\there",
                                       "back\\slash",
                                       "semi;colon | pipe"};
  FakeOpenvpnRun run(io, {"#fake argv " + argv_file}, extra);
  const WaitResult waited = RunAwaitable(io, run.process.Wait());
  ASSERT_FALSE(waited.error) << waited.error.message();
  EXPECT_TRUE(waited.status.Success()) << waited.status.Text();

  // The config path comes first because the fixture puts "--config" before the extra arguments.
  std::string expected = "--config\n" + run.dir.file("profile.ovpn") + "\n";
  for (const auto& arg : extra) expected += arg + "\n";
  EXPECT_EQ(testing_support::ReadAll(argv_file), expected);
}

// One row of the RunCommand table. `output` is stdout and stderr as one stream. `code` is the exit
// code, or the signal number when `signaled` is set. `text` is what status.Text() renders.
struct CommandCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  std::string output;
  bool signaled;
  int code;
  std::string text;
};

// The first row passes only if both streams share one pipe in write order. "kill -KILL $$" makes
// the shell kill itself, giving signaled with code SIGKILL. readlink on /proc/self/fd/0 shows what
// standard input is. The last row reads /proc/self/stat, whose sixth field is the session id, and
// prints only when that id equals the shell's own pid, i.e. when the child leads its own session.
TEST(Process, RunCommandCollectsOutputInOrderAndTheExitStatus) {
  const std::vector<CommandCase> cases{
      {"stdout and stderr interleaved",
       "sh",
       {"-c", "echo one; echo two >&2; echo three; echo four >&2"},
       "one\ntwo\nthree\nfour\n",
       false,
       0,
       "exit status 0"},
      {"exit status", "sh", {"-c", "echo partial; exit 7"}, "partial\n", false, 7, "exit status 7"},
      {"killed by a signal",
       "sh",
       {"-c", "kill -KILL $$"},
       "",
       true,
       SIGKILL,
       "killed by signal SIGKILL"},
      {"standard input is the null device",
       "readlink",
       {"/proc/self/fd/0"},
       "/dev/null\n",
       false,
       0,
       "exit status 0"},
      {"a session of its own",
       "/bin/sh",
       {"-c",
        "read -r pid comm state ppid pgrp sid rest </proc/self/stat; "
        "[ \"$sid\" = \"$$\" ] && echo own-session"},
       "own-session\n",
       false,
       0,
       "exit status 0"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult result = RunAwaitable(io, platform::RunCommand(c.program, c.args));
    ASSERT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.status.signaled, c.signaled);
    EXPECT_EQ(result.status.code, c.code);
    EXPECT_EQ(result.status.Text(), c.text);
    // Success holds exactly when the child was not signaled and exited with 0.
    EXPECT_EQ(result.status.Success(), !c.signaled && c.code == 0);
  }
}

// The doubled space checks that the value arrives byte for byte. "pwd -P" prints the physical
// directory, so the expected value goes through canonical to resolve any symlink in the test's own
// working directory.
TEST(Process, ChildInheritsEnvironmentAndWorkingDirectory) {
  testing_support::ScopedEnv probe("SKERRIVANE_PROBE", "value with  spaces");
  std::string cwd;
  ASSERT_FALSE(std::filesystem::current_path().empty());
  cwd = std::filesystem::current_path().string();
  asio::io_context io;
  std::vector<std::string> args{"-c", "printf '%s|' \"$SKERRIVANE_PROBE\"; pwd -P"};
  const CommandResult result = RunAwaitable(io, platform::RunCommand("/bin/sh", args));
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.output, "value with  spaces|" + std::filesystem::canonical(cwd).string() + "\n");
}

// The command writes to both streams, yet `output` stays empty. The marker file is written just
// before "exit 4", so its content proves the call awaited the child's end.
TEST(Process, RunCommandDiscardOutputWaitsAndReportsTheStatus) {
  asio::io_context io;
  testing_support::TempDir dir;
  std::vector<std::string> args{
      "-c", "echo lost; echo also lost >&2; echo done >" + dir.file("marker") + "; exit 4"};
  const CommandResult result = RunAwaitable(io, platform::RunCommandDiscardOutput("sh", args));
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.status.code, 4);
  // It returned only after the command had done its work.
  EXPECT_EQ(testing_support::ReadAll(dir.file("marker")), "done\n");
}

// Each case fails inside StartProcess itself, reports through `ec`, and leaves a Process that
// converts to false. The NUL case builds a three-byte string with an explicit length so the NUL is
// kept. An argv string cannot hold a NUL, hence EINVAL.
TEST(Process, StartFailuresAreSynchronousAndCloseTheWriteEnds) {
  testing_support::TempDir dir;
  const std::string not_executable = dir.file("plain-file");
  testing_support::WriteAll(not_executable, "#!/bin/sh\necho hi\n");

  struct Case {
    const char* name;
    std::string program;
    ProgramLookup lookup;
    std::vector<std::string> args;
    int error;
  };
  const std::vector<Case> cases{
      {"missing path", dir.file("no-such-program"), ProgramLookup::Exact, {}, ENOENT},
      {"missing on PATH", "skerrivane-no-such-program", ProgramLookup::SearchPath, {}, ENOENT},
      {"not executable", not_executable, ProgramLookup::Exact, {}, EACCES},
      {"NUL in an argument", "/bin/sh", ProgramLookup::Exact, {std::string("a\0b", 3)}, EINVAL},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    OutputPipe out = platform::CreateOutputPipe(io.get_executor(), ec);
    OutputPipe err = platform::CreateOutputPipe(io.get_executor(), ec);
    ASSERT_FALSE(ec);
    Process process = platform::StartProcess(io.get_executor(), c.program, c.args, c.lookup,
                                             std::move(out.writer), std::move(err.writer), ec);
    // The comparison uses generic_category, so the raw errno must match exactly.
    EXPECT_EQ(ec, std::error_code(c.error, std::generic_category())) << ec.message();
    EXPECT_FALSE(process);
    // Readers started before the failed start see the end of their streams.
    EXPECT_EQ(RunAwaitable(io, ReadToEnd(out.reader)), "");
    EXPECT_EQ(RunAwaitable(io, ReadToEnd(err.reader)), "");
  }

  // RunCommand reports the same start failure through its `error` field rather than through a
  // status.
  const CommandResult missing =
      RunAwaitable(io, platform::RunCommand("skerrivane-no-such-program", {}));
  EXPECT_EQ(missing.error, std::error_code(ENOENT, std::generic_category()));
}

// Waiting for "ready\n" ensures the fake is running its script before it is killed. Kill returns
// an empty error_code on success, and Wait then reports signaled with SIGKILL.
TEST(Process, KillEndsTheChildAndSignalsFailAfterTheReap) {
  asio::io_context io;
  FakeOpenvpnRun run(io, {"#fake stdout ready", "#fake hang"});
  ASSERT_TRUE(run.process);
  const int pid = run.process.Id();
  EXPECT_EQ(RunAwaitable(io, ReadUntil(run.out.reader, run.buffer, "ready\n")), "ready\n");

  EXPECT_FALSE(run.process.Kill());
  const WaitResult waited = RunAwaitable(io, run.process.Wait());
  ASSERT_FALSE(waited.error);
  EXPECT_TRUE(waited.status.signaled);
  EXPECT_EQ(waited.status.code, SIGKILL);
  // Wait itself must have collected the child.
  EXPECT_TRUE(Reaped(pid));
  // "ready\n" was already consumed into run.buffer and the killed child wrote nothing more, so
  // only eof remains.
  EXPECT_EQ(RunAwaitable(io, ReadToEnd(run.out.reader)), "");

  // The process descriptor keeps naming the dead child, never a process that reuses its id.
  EXPECT_EQ(run.process.Kill(), std::error_code(ESRCH, std::generic_category()));
  EXPECT_EQ(run.process.Hangup(), std::error_code(ESRCH, std::generic_category()));
  // Waiting again gives the same status.
  const WaitResult again = RunAwaitable(io, run.process.Wait());
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.status.code, SIGKILL);

  // A default-constructed Process holds no child and also answers Kill with ESRCH.
  EXPECT_EQ(Process().Kill(), std::error_code(ESRCH, std::generic_category()));
}

// "#fake on-hup got hup" makes the fake print "got hup" on each SIGHUP. Two hangups give two
// lines, and a later Kill still ends the child with SIGKILL, which shows it survives SIGHUP. The
// expected strings include earlier text because run.buffer accumulates.
TEST(Process, HangupReachesTheChildWhichGoesOn) {
  asio::io_context io;
  FakeOpenvpnRun run(io, {"#fake on-hup got hup", "#fake stdout ready", "#fake hang"});
  ASSERT_TRUE(run.process);
  RunAwaitable(io, ReadUntil(run.out.reader, run.buffer, "ready\n"));

  ASSERT_FALSE(run.process.Hangup());
  EXPECT_EQ(RunAwaitable(io, ReadUntil(run.out.reader, run.buffer, "got hup\n")),
            "ready\ngot hup\n");
  ASSERT_FALSE(run.process.Hangup());
  EXPECT_EQ(RunAwaitable(io, ReadUntil(run.out.reader, run.buffer, "got hup\ngot hup\n")),
            "ready\ngot hup\ngot hup\n");

  ASSERT_FALSE(run.process.Kill());
  EXPECT_EQ(RunAwaitable(io, run.process.Wait()).status.code, SIGKILL);
}

// Ignores and blocks a signal in this thread for the object's lifetime.
class ScopedIgnoredSignal {
 public:
  // The old action and mask are saved so the destructor can put them back.
  explicit ScopedIgnoredSignal(int number) : number_(number) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(number_, &ignore, &old_action_);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number_);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  }
  // The mask is restored first, while the signal is still ignored. A signal that arrived while
  // blocked is therefore discarded rather than reaching the restored action.
  ~ScopedIgnoredSignal() {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(number_, &old_action_, nullptr);
  }

 private:
  // The signal whose action and mask are restored on destruction.
  int number_;
  struct sigaction old_action_ {};
  sigset_t old_mask_{};
};

// An ignored disposition and a blocked mask both pass to a forked child and survive exec. The fake
// has no on-hup directive here, so it dies by SIGHUP only when StartProcess gives it default
// handling and unblocks the signal.
TEST(Process, ChildStartsWithDefaultSignalHandlingWhateverTheServiceDoes) {
  ScopedIgnoredSignal hup(SIGHUP);
  asio::io_context io;
  FakeOpenvpnRun run(io, {"#fake stdout ready", "#fake hang"});
  ASSERT_TRUE(run.process);
  RunAwaitable(io, ReadUntil(run.out.reader, run.buffer, "ready\n"));
  ASSERT_FALSE(run.process.Hangup());
  const WaitResult waited = RunAwaitable(io, run.process.Wait());
  EXPECT_TRUE(waited.status.signaled);
  EXPECT_EQ(waited.status.code, SIGHUP);
}

TEST(Process, ChildGetsNoDescriptorBeyondItsStandardStreams) {
  // Descriptors a child must never see: one without close-on-exec, a listening socket, and the
  // read end of its own output pipe.
  const int plain = ::open("/dev/null", O_RDONLY);
  // At least 3 means the descriptor lies beyond the standard streams, so a leak would show in the
  // child's listing.
  ASSERT_GE(plain, 3);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 3);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one and the test cannot clash with another
  // listener.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  asio::io_context io;
  // The shell lists its descriptors while globbing, with the directory it reads open as 3.
  std::vector<std::string> args{"-c", "for f in /proc/$$/fd/*; do printf '%s ' \"${f##*/}\"; done"};
  // The descriptors are closed only after the command, so they were open throughout the child's
  // start. RunCommand's own pipe read end must not show up either.
  const CommandResult result = RunAwaitable(io, platform::RunCommand("/bin/sh", args));
  ::close(plain);
  ::close(listener);
  ASSERT_FALSE(result.error);
  // Only 0, 1, 2 and the directory handle 3 may appear.
  EXPECT_EQ(result.output, "0 1 2 3 ");
}

// Checks three ways a Process can let go of its child.
TEST(Process, NoChildIsLeftUnreaped) {
  asio::io_context io;
  // Waited for.
  {
    std::error_code ec;
    Process process = platform::StartProcess(io.get_executor(), "/bin/sh", {"-c", "exit 0"},
                                             ProgramLookup::Exact, {}, {}, ec);
    ASSERT_FALSE(ec);
    const int pid = process.Id();
    RunAwaitable(io, process.Wait());
    // Wait has reaped the child, so nothing is left to collect.
    EXPECT_TRUE(Reaped(pid));
  }
  // Dropped while it runs: reaped in the background once it ends.
  for (const bool killed_later : {false, true}) {
    SCOPED_TRACE(killed_later ? "ended by a signal later" : "ends by itself");
    std::error_code ec;
    // With exec, sleep takes over the shell's pid, so the later kill hits the sleeping program
    // itself. The other run ends on its own after 50 ms.
    std::vector<std::string> args{"-c", killed_later ? "exec /bin/sleep 60" : "/bin/sleep 0.05"};
    int pid = -1;
    {
      Process process = platform::StartProcess(io.get_executor(), "/bin/sh", args,
                                               ProgramLookup::Exact, {}, {}, ec);
      ASSERT_FALSE(ec);
      pid = process.Id();
    }
    // Right after the drop the child is still running, so waitpid still reports a live child.
    EXPECT_FALSE(Reaped(pid));
    if (killed_later) {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    // The previous run left the io_context stopped, and restart lets it run again.
    io.restart();
    io.run_for(std::chrono::seconds(10));  // returns once the background reap is done
    EXPECT_TRUE(Reaped(pid));
  }
  // Moved onto: the child the target held is handed to the background too.
  {
    std::error_code ec;
    Process first = platform::StartProcess(io.get_executor(), "/bin/sleep", {"0.05"},
                                           ProgramLookup::Exact, {}, {}, ec);
    ASSERT_FALSE(ec);
    const int pid = first.Id();
    // Move-assigning an empty Process replaces the one holding the live child.
    first = Process();
    io.restart();
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(Reaped(pid));
  }
}

// Three coroutines wait on one Process, and each completion handler must get exit code 5 and no
// error.
TEST(Process, SeveralTasksMayWaitForOneChild) {
  asio::io_context io;
  std::error_code ec;
  Process process = platform::StartProcess(
      io.get_executor(), "/bin/sh", {"-c", "sleep 0.05; exit 5"}, ProgramLookup::Exact, {}, {}, ec);
  ASSERT_FALSE(ec);
  std::vector<int> codes;
  for (int i = 0; i < 3; ++i) {
    // co_spawn's completion handler receives the exception pointer and the coroutine's result.
    asio::co_spawn(io, process.Wait(), [&](std::exception_ptr, WaitResult result) {
      EXPECT_FALSE(result.error);
      codes.push_back(result.status.code);
    });
  }
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(codes, (std::vector<int>{5, 5, 5}));
}

// Many commands at once on an io_context run by two threads, and signals sent from a thread
// other than the one waiting.
TEST(Process, ConcurrentRunsAndSignalsFromAnotherThread) {
  // `results` is sized up front so each handler writes only its own slot while two threads run
  // handlers. `done` is atomic for the same reason.
  asio::io_context io;
  constexpr int kRuns = 8;
  std::vector<CommandResult> results(kRuns);
  std::atomic<int> done{0};
  for (int i = 0; i < kRuns; ++i) {
    std::vector<std::string> args{"-c",
                                  "echo run " + std::to_string(i) + "; exit " + std::to_string(i)};
    asio::co_spawn(io, platform::RunCommand("/bin/sh", args),
                   [&, i](std::exception_ptr, CommandResult result) {
                     results[i] = std::move(result);
                     ++done;
                   });
  }

  std::error_code ec;
  // sleep 60 outlasts the 20 s run_for, so the sleeper can end in time only through the Kill
  // below.
  Process sleeper = platform::StartProcess(io.get_executor(), "/bin/sleep", {"60"},
                                           ProgramLookup::Exact, {}, {}, ec);
  ASSERT_FALSE(ec);
  std::atomic<bool> sleeper_done{false};
  WaitResult sleeper_result;
  asio::co_spawn(io, sleeper.Wait(), [&](std::exception_ptr, WaitResult result) {
    sleeper_result = result;
    sleeper_done = true;
  });

  std::vector<std::thread> threads;
  // run_for returns early once no work is left, which, after the Kill and all eight commands, is
  // the expected way to end.
  for (int t = 0; t < 2; ++t) threads.emplace_back([&] { io.run_for(std::chrono::seconds(20)); });
  // Sent from the main thread while the worker threads may be running the Wait.
  EXPECT_FALSE(sleeper.Kill());
  // Joining orders the handlers' writes before the checks below, including the write to the
  // non-atomic sleeper_result.
  for (auto& thread : threads) thread.join();

  ASSERT_EQ(done.load(), kRuns);
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_FALSE(results[i].error);
    EXPECT_EQ(results[i].output, "run " + std::to_string(i) + "\n");
    EXPECT_EQ(results[i].status.code, i);
  }
  ASSERT_TRUE(sleeper_done.load());
  EXPECT_EQ(sleeper_result.status.code, SIGKILL);
}

}  // namespace
