// Child processes: pipes for their output, starting a program, waiting for its end, signalling
// it, and running a command to its end. Everything here is asynchronous on an Asio executor
// except the start itself, which is one short system call.
//
// A child gets an argument list (no shell), no standard input (the null device), the given pipe
// ends as standard output and standard error, this process's environment and working directory,
// and a session of its own, so it can never prompt on a terminal. Signal dispositions and the
// signal mask are reset to their defaults, and no other descriptor of this process reaches it.
//
// Children are waited for through a process descriptor, never by process id, so a signal can
// never reach a process that merely reuses the id. This only works while nothing else in the
// service reaps children (no waitpid(-1), no SIGCHLD set to SIG_IGN).
//
// A Windows build is another implementation of this header; there, Hangup() fails, since Windows
// cannot deliver a hang-up signal to another process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// An OS handle (a descriptor on POSIX) owned by this object and closed when it goes away.
class OwnedHandle {
 public:
  using Native = boost::asio::readable_pipe::native_handle_type;

  OwnedHandle() = default;
  explicit OwnedHandle(Native handle) : handle_(handle), valid_(true) {}
  ~OwnedHandle() { Close(); }
  OwnedHandle(OwnedHandle&& other) noexcept;
  OwnedHandle& operator=(OwnedHandle&& other) noexcept;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  bool Valid() const { return valid_; }
  Native Get() const { return handle_; }
  // Gives up ownership without closing.
  Native Release() {
    valid_ = false;
    return handle_;
  }
  void Close();

 private:
  Native handle_{};
  bool valid_ = false;
};

// A pipe that carries a child's output to this process. The read end is an Asio pipe, so a reader
// can be started before the child exists; the write end goes to StartProcess, which closes it.
// Neither end is inherited by any child except as the standard output or error it is given to.
struct OutputPipe {
  explicit OutputPipe(const boost::asio::any_io_executor& executor) : reader(executor) {}

  boost::asio::readable_pipe reader;
  OwnedHandle writer;
};

// Creates an output pipe whose reader runs on `executor`. On failure `ec` is set and both ends
// are closed.
OutputPipe CreateOutputPipe(const boost::asio::any_io_executor& executor, std::error_code& ec);

// How a process ended.
struct ExitStatus {
  bool signaled = false;  // ended by a signal instead of exiting
  int code = 0;           // the exit status, or the signal number when `signaled`

  bool Success() const { return !signaled && code == 0; }
  // "exit status 3" or "killed by signal SIGKILL".
  std::string Text() const;
};

struct WaitResult {
  std::error_code error;  // the wait itself failed; `status` means nothing then
  ExitStatus status;
};

enum class ProgramLookup {
  Exact,       // the program is a file path, relative to the working directory unless absolute
  SearchPath,  // a name without a slash is looked up in the directories of PATH
};

// A started child process. Move-only. An empty Process (default-constructed or moved from) has
// no child. A Process, its waits and its destruction belong to one thread at a time (the io
// thread, or a strand); only Kill() and Hangup() may come from elsewhere.
//
// Destroying a Process neither ends nor abandons its child: a child that has not been waited for
// yet is reaped in the background as soon as it ends, on the executor it was started with. Only
// a child still running when that executor's io_context is destroyed stays unreaped.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept = default;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  explicit operator bool() const { return state_ != nullptr; }

  // The child's process id, for messages only (it may be reused once the child is reaped).
  int Id() const;

  // Completes when the child has ended, and reaps it. May be awaited again and by several tasks
  // at once; all get the same status. The Process may be destroyed while the wait is pending.
  boost::asio::awaitable<WaitResult> Wait();

  // Ends the child at once (SIGKILL). Fails with ESRCH once the child has been reaped; a child
  // that has ended but is not reaped yet still takes the signal without error. Safe to call from
  // any thread while the Process exists.
  std::error_code Kill();

  // Sends the hang-up signal (SIGHUP); otherwise like Kill().
  std::error_code Hangup();

  // The implementation's view of a child; only StartProcess makes one.
  struct State;
  explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  void release();

  std::shared_ptr<State> state_;
};

// Starts `program` with `args` (each entry is one argument, passed unchanged; the program name
// itself is passed as the child's argv[0]). `stdout_end` and `stderr_end` become the child's
// standard output and error; an empty handle sends that stream to the null device. Both are closed
// in this process before the call returns, whether the start succeeded or not, so a reader of the
// pipe sees the end of the stream once the child (if any) has gone.
// A program that cannot be found or executed fails here, with `ec` set (ENOENT, EACCES, ...), and
// the returned Process is empty. An argument holding a NUL byte fails with EINVAL.
Process StartProcess(const boost::asio::any_io_executor& executor, const std::string& program,
                     const std::vector<std::string>& args, ProgramLookup lookup,
                     OwnedHandle stdout_end, OwnedHandle stderr_end, std::error_code& ec);

struct CommandResult {
  std::error_code error;  // the program could not be started, or reading or waiting failed
  ExitStatus status;      // how it ended, when `error` is empty
  std::string output;     // standard output and standard error together, in the order written
};

// Runs `program` (looked up through PATH unless it holds a slash) with `args` to its end on the
// calling coroutine's executor, and collects its output.
boost::asio::awaitable<CommandResult> RunCommand(std::string program,
                                                 std::vector<std::string> args);

// The same, with the output sent to the null device; `output` stays empty.
boost::asio::awaitable<CommandResult> RunCommandDiscardOutput(std::string program,
                                                              std::vector<std::string> args);

}  // namespace platform
