/*
 * Implements the platform calls on POSIX with raw system calls. Descriptors are held by Fd, so
 * every early return closes them. Reads and writes loop over partial transfers and EINTR, and
 * errors come back as std::error_code built from errno. RunInChild forks, and the child sends its
 * text back over a pipe; the parent reads it until end of stream and then reaps the child.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "platform/platform.hpp"

namespace platform {
namespace {

std::error_code lastError() {
  return {errno, std::generic_category()};
}

// RAII for a descriptor opened here.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // release hands the descriptor over so an explicit close can report its error, which the
  // destructor would drop.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::error_code writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than asked; the loop drops what went out and retries the rest.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

void PrepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
}

std::string DataDirectory() {
  if (auto state = GetEnv("STATE_DIRECTORY"); state && !state->empty()) {
    // systemd may pass several directories separated by ':'; the first is ours.
    const auto colon = state->find(':');
    // find gives npos when there is no colon, and substr(0, npos) keeps the whole value;
    // "/a/./b:/c" yields "/a/b".
    return std::filesystem::path(state->substr(0, colon)).lexically_normal().string();
  }
  return "/var/lib/skerrivane";
}

char PathSeparator() {
  return '/';
}

std::error_code MakeDirectories(const std::string& path, unsigned mode) {
  struct stat st {};
  // An existing path ends the recursion: a directory is success, anything else is ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return {ENOTDIR, std::generic_category()};
  }
  const std::filesystem::path p(path);
  // The parent of "/" is "/" itself, so the comparison stops at the root; a relative "a/b" stops
  // at "a", which has no parent.
  if (p.has_parent_path() && p.parent_path() != p) {
    if (auto ec = MakeDirectories(p.parent_path().string(), mode)) return ec;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // EEXIST after the earlier stat failed means the path appeared in between; it counts as
    // success only if it is a directory.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return {err, std::generic_category()};
  }
  return {};
}

std::error_code RandomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (n == 0) return {EIO, std::generic_category()};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> FirstArgument() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  // The file holds the arguments separated by NUL bytes, so reading up to the first NUL gives
  // argv[0]; an empty one counts as none.
  if (!in || !std::getline(in, first, '\0') || first.empty()) return std::nullopt;
  return first;
}

std::error_code CurrentDirectory(std::string& out) {
  std::error_code ec;
  out = std::filesystem::current_path(ec).string();
  return ec;
}

std::uint64_t CurrentThreadId() {
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

PathState QueryPath(const std::string& path, std::error_code& ec) {
  struct stat st {};
  // lstat does not follow a final symbolic link, so a dangling link counts as existing.
  if (::lstat(path.c_str(), &st) == 0) {
    ec.clear();
    return PathState::Exists;
  }
  ec = lastError();
  return errno == ENOENT ? PathState::Missing : PathState::Unknown;
}

std::error_code WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return lastError();
  // An existing file keeps its old bits through open(); set them explicitly.
  if (::fchmod(fd.get(), mode) != 0) return lastError();
  if (auto ec = writeAll(fd.get(), data)) return ec;
  if (::close(fd.release()) != 0) return lastError();
  return {};
}

std::error_code WriteNewFile(const std::string& path, std::string_view data, unsigned mode) {
  // O_EXCL with O_CREAT fails with EEXIST if anything stands at the path, a dangling link
  // included.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return lastError();
  // open applies the umask to mode on creation; fchmod sets the bits exactly.
  if (::fchmod(fd.get(), mode) != 0) return lastError();
  if (auto ec = writeAll(fd.get(), data)) return ec;
  if (::close(fd.release()) != 0) return lastError();
  return {};
}

std::error_code ReadFile(const std::string& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return lastError();
  out.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (n == 0) return {};
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::error_code AppendFile(const std::string& path, std::string_view data, unsigned mode,
                           const char*& stage) {
  stage = "open";
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (fd.get() < 0) return lastError();
  stage = "write";
  // One write call only; a partial write is reported as EIO and not completed.
  const ssize_t n = ::write(fd.get(), data.data(), data.size());
  if (n < 0) return lastError();
  if (static_cast<std::size_t>(n) != data.size()) return {EIO, std::generic_category()};
  return {};
}

std::error_code RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return lastError();
  return {};
}

bool RunInChild(const std::function<std::string()>& work, std::string& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  Fd reader(fds[0]);
  Fd writer(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The copy: do the work, hand the text over, and end without running any destructor or
    // handler that belongs to the original.
    const std::string text = work();
    const bool written = !writeAll(writer.get(), text);
    ::_exit(written ? 0 : 1);
  }
  ::close(writer.release());
  out.clear();
  char buffer[4096];
  bool read_ok = true;
  for (;;) {
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_ok = false;
    // Zero means the child's end is closed; a read error also stops the loop, leaving out partial.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Success needs a clean read and exit status 0; a child ended by a signal fails WIFEXITED.
  return read_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  // The second field of statm counts resident pages; 2000 pages of 4096 bytes give 8192000 bytes.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace platform
