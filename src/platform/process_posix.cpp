#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/process.hpp"

extern char** environ;

namespace platform {
namespace {

std::error_code errnoCode(int err) {
  return {err, std::generic_category()};
}

}  // namespace

// ---- OwnedHandle ----

OwnedHandle::OwnedHandle(OwnedHandle&& other) noexcept
    : handle_(other.handle_), valid_(std::exchange(other.valid_, false)) {}

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    valid_ = std::exchange(other.valid_, false);
  }
  return *this;
}

void OwnedHandle::Close() {
  if (std::exchange(valid_, false)) ::close(handle_);
}

// ---- OutputPipe ----

OutputPipe CreateOutputPipe(const boost::asio::any_io_executor& executor, std::error_code& ec) {
  OutputPipe pipe(executor);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ec = errnoCode(errno);
    return pipe;
  }
  OwnedHandle read_end(fds[0]);
  pipe.writer = OwnedHandle(fds[1]);
  boost::system::error_code assign_ec;
  pipe.reader.assign(read_end.Get(), assign_ec);
  if (assign_ec) {
    ec = assign_ec;
    pipe.writer.Close();
    return pipe;
  }
  read_end.Release();  // the Asio pipe owns it now
  ec.clear();
  return pipe;
}

// ---- ExitStatus ----

std::string ExitStatus::Text() const {
  if (!signaled) return "exit status " + std::to_string(code);
  const char* name = ::sigabbrev_np(code);
  return name != nullptr ? std::string("killed by signal SIG") + name
                         : "killed by signal " + std::to_string(code);
}

// ---- Process ----

struct Process::State {
  State(const boost::asio::any_io_executor& executor, int descriptor, pid_t child)
      : pidfd(executor), fd(descriptor), pid(child) {}

  // A last, non-blocking attempt for a child whose background wait never ran (its io_context went
  // away first).
  ~State() {
    if (!reaped && pidfd.is_open()) {
      std::error_code ignored;
      tryReap(ignored);
    }
  }

  // Reaps the child if it has ended. True when it is reaped (now or before); `ec` is set when
  // waiting is impossible.
  bool tryReap(std::error_code& ec) {
    ec.clear();
    if (reaped) return true;
    for (;;) {
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      if (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        // A non-blocking process descriptor answers EAGAIN while the child runs.
        if (errno == EAGAIN) return false;
        ec = errnoCode(errno);
        return false;
      }
      if (info.si_pid == 0) return false;
      status.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
      status.code = info.si_status;
      reaped = true;
      return true;
    }
  }

  std::error_code signal(int number) {
    if (::pidfd_send_signal(fd, number, nullptr, 0) != 0) {
      return errnoCode(errno);
    }
    return {};
  }

  boost::asio::posix::stream_descriptor pidfd;  // readable once the child has ended
  const int fd;                                 // the same descriptor, for signals from any thread
  const pid_t pid;
  bool reaped = false;
  ExitStatus status;
  int waiters = 0;    // Wait() coroutines currently suspended
  bool owned = true;  // a Process object still refers to this child
};

namespace {

using State = Process::State;

// Keeps waiting for a child nobody waits for any more, so it never stays a zombie.
void reapInBackground(std::shared_ptr<State> state) {
  State& ref = *state;
  ref.pidfd.async_wait(boost::asio::posix::descriptor_base::wait_read,
                       [state = std::move(state)](const boost::system::error_code& ec) mutable {
                         if (ec) return;  // the io_context is going away
                         std::error_code reap_ec;
                         if (state->tryReap(reap_ec) || reap_ec) return;
                         reapInBackground(std::move(state));
                       });
}

void abandon(const std::shared_ptr<State>& state) {
  state->owned = false;
  if (state->reaped || state->waiters > 0) return;
  std::error_code ec;
  if (state->tryReap(ec) || ec) return;
  reapInBackground(state);
}

boost::asio::awaitable<WaitResult> waitFor(std::shared_ptr<State> state) {
  if (!state) co_return WaitResult{errnoCode(ECHILD), {}};
  ++state->waiters;
  WaitResult result;
  for (;;) {
    if (state->tryReap(result.error)) {
      result.status = state->status;
      break;
    }
    if (result.error) break;
    auto [ec] = co_await state->pidfd.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      result.error = ec;
      break;
    }
  }
  --state->waiters;
  // A wait given up (cancelled) after the owner went away leaves the child to the background.
  if (!state->reaped && !state->owned && state->waiters == 0) reapInBackground(state);
  co_return result;
}

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// The child's standard output or error: the given descriptor, or the null device for -1.
int addOutput(posix_spawn_file_actions_t* actions, int fd, int target) {
  if (fd < 0) return ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
  return ::posix_spawn_file_actions_adddup2(actions, fd, target);
}

// A descriptor numbered 0..2 would be overwritten by the child's own standard streams before it
// is copied onto them; such a one is copied above 2 first.
int liftAboveStdio(int fd, OwnedHandle& copy, std::error_code& ec) {
  if (fd < 0 || fd > 2) return fd;
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) {
    ec = errnoCode(errno);
    return -1;
  }
  copy = OwnedHandle(lifted);
  return lifted;
}

// Kills and reaps a child that cannot be tracked; it has just been started, so the wait is short.
void killNow(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Process startChild(const boost::asio::any_io_executor& executor, const std::string& program,
                   const std::vector<std::string>& args, ProgramLookup lookup, int out_fd,
                   int err_fd, std::error_code& ec) {
  ec.clear();
  if (program.find('\0') != std::string::npos) {
    ec = errnoCode(EINVAL);
    return {};
  }
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) {
      ec = errnoCode(EINVAL);
      return {};
    }
  }

  OwnedHandle out_copy, err_copy;
  out_fd = liftAboveStdio(out_fd, out_copy, ec);
  if (ec) return {};
  err_fd = liftAboveStdio(err_fd, err_copy, ec);
  if (ec) return {};

  FileActions actions;
  if (!actions.ok()) {
    ec = errnoCode(ENOMEM);
    return {};
  }
  // The child's descriptors are exactly 0, 1 and 2: everything else is closed after the copies.
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = addOutput(actions.get(), out_fd, 1);
  if (rc == 0) rc = addOutput(actions.get(), err_fd, 2);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (rc != 0) {
    ec = errnoCode(rc);
    return {};
  }

  SpawnAttributes attr;
  if (!attr.ok()) {
    ec = errnoCode(ENOMEM);
    return {};
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  }
  if (rc != 0) {
    ec = errnoCode(rc);
    return {};
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = lookup == ProgramLookup::SearchPath
           ? ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ)
           : ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) {
    ec = errnoCode(rc);
    return {};
  }

  // The child stays a zombie until it is reaped below, so its id cannot be reused meanwhile.
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    ec = errnoCode(errno);
    killNow(pid);
    return {};
  }
  auto state = std::make_shared<State>(executor, pidfd, pid);
  boost::system::error_code assign_ec;
  state->pidfd.assign(pidfd, assign_ec);
  if (assign_ec) {
    ::close(pidfd);
    ec = assign_ec;
    state->reaped = true;  // by killNow, right here
    killNow(pid);
    return {};
  }
  return Process(std::move(state));
}

}  // namespace

Process::~Process() {
  release();
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Process::release() {
  if (auto state = std::move(state_)) abandon(state);
}

int Process::Id() const {
  return state_ ? static_cast<int>(state_->pid) : -1;
}

boost::asio::awaitable<WaitResult> Process::Wait() {
  return waitFor(state_);
}

std::error_code Process::Kill() {
  if (!state_) return errnoCode(ESRCH);
  return state_->signal(SIGKILL);
}

std::error_code Process::Hangup() {
  if (!state_) return errnoCode(ESRCH);
  return state_->signal(SIGHUP);
}

Process StartProcess(const boost::asio::any_io_executor& executor, const std::string& program,
                     const std::vector<std::string>& args, ProgramLookup lookup,
                     OwnedHandle stdout_end, OwnedHandle stderr_end, std::error_code& ec) {
  return startChild(executor, program, args, lookup, stdout_end.Valid() ? stdout_end.Get() : -1,
                    stderr_end.Valid() ? stderr_end.Get() : -1, ec);
}

// ---- Running a command ----

namespace {

boost::asio::awaitable<CommandResult> runCommand(std::string program, std::vector<std::string> args,
                                                 bool collect) {
  const auto executor = co_await boost::asio::this_coro::executor;
  CommandResult result;
  if (!collect) {
    Process process =
        startChild(executor, program, args, ProgramLookup::SearchPath, -1, -1, result.error);
    if (result.error) co_return result;
    const WaitResult waited = co_await process.Wait();
    result.error = waited.error;
    result.status = waited.status;
    co_return result;
  }

  OutputPipe pipe = CreateOutputPipe(executor, result.error);
  if (result.error) co_return result;
  Process process;
  {
    // One pipe for both streams keeps their lines in the order the program wrote them.
    OwnedHandle writer = std::move(pipe.writer);
    process = startChild(executor, program, args, ProgramLookup::SearchPath, writer.Get(),
                         writer.Get(), result.error);
  }
  if (result.error) co_return result;

  auto [read_ec, bytes] =
      co_await boost::asio::async_read(pipe.reader, boost::asio::dynamic_buffer(result.output),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)bytes;
  // Closing the read end first means a child still writing gets EPIPE instead of blocking forever.
  boost::system::error_code ignored;
  pipe.reader.close(ignored);
  const WaitResult waited = co_await process.Wait();
  if (read_ec && read_ec != boost::asio::error::eof) {
    result.error = read_ec;
  } else {
    result.error = waited.error;
  }
  result.status = waited.status;
  co_return result;
}

}  // namespace

boost::asio::awaitable<CommandResult> RunCommand(std::string program,
                                                 std::vector<std::string> args) {
  return runCommand(std::move(program), std::move(args), true);
}

boost::asio::awaitable<CommandResult> RunCommandDiscardOutput(std::string program,
                                                              std::vector<std::string> args) {
  return runCommand(std::move(program), std::move(args), false);
}

}  // namespace platform
