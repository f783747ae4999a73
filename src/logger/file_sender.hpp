// The log file sink: a rate-limited copy of the entries, appended to the log file by a writer
// thread of its own so that no logging caller ever waits for the disk.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "errors/error.hpp"
#include "logger/limiter.hpp"
#include "logger/queue.hpp"
#include "logger/sender.hpp"

namespace logger {

// Gives the log file path; may raise errors::Failure (the data directory cannot be created).
using LogPathProvider = std::function<std::string()>;

class fileSender final : public sender {
 public:
  static constexpr std::chrono::nanoseconds kWindow = std::chrono::seconds(3);
  static constexpr std::size_t kCapacity = 128;
  // Parse drops an entry when this many already wait, so the queue never fills up.
  static constexpr std::size_t kMaxWaiting = 126;
  static constexpr unsigned kFileMode = 0666;

  // Defaults: the system wall clock and utils::GetLogPath.
  fileSender();
  fileSender(WallClock clock, LogPathProvider log_path);
  // Stops taking entries, lets the writer finish those already waiting and joins it.
  ~fileSender() override;

  // Empties the limiter and starts the writer thread (once).
  void Init() override;
  // Drops the entry if its message passed less than 3 s ago or 126 entries already wait;
  // otherwise queues it for the writer. Never waits.
  void Parse(const EntryPtr& entry) override;

  // Appends the entry's log text (made by its logger's formatter) to the log file in one write,
  // opening and closing the file around it. Returns a WriteError on failure. Runs on the writer
  // thread; public for tests.
  errors::Error send(const EntryPtr& entry);

 private:
  // The writer thread: sends each queued entry in order and logs each failure as
  // "logger: File send error". A failure raised by the path provider ends the process.
  void listen();

  limiter limit_;
  BoundedQueue<EntryPtr> buffer_{kCapacity};
  LogPathProvider log_path_;
  std::thread writer_;
};

}  // namespace logger
