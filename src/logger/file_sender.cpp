/*
 * Filters entries from the dispatcher through a limiter over a 3 s window, queues those that pass,
 * and appends them to the log file on the writer thread that Init starts.
 */
#include "logger/file_sender.hpp"

#include <exception>

#include "errors/fatal.hpp"
#include "logger/errors.hpp"
#include "logger/logger.hpp"
#include "platform/platform.hpp"
#include "utils/paths.hpp"

namespace logger {

fileSender::fileSender() : fileSender(std::chrono::system_clock::now, utils::GetLogPath) {}

fileSender::fileSender(WallClock clock, LogPathProvider log_path)
    : limit_(std::move(clock)), log_path_(std::move(log_path)) {}

fileSender::~fileSender() {
  buffer_.Close();
  if (writer_.joinable()) writer_.join();
}

void fileSender::Init() {
  if (writer_.joinable()) return;
  limit_.Clear();
  writer_ = std::thread([this] { listen(); });
}

void fileSender::Parse(const EntryPtr& entry) {
  if (!limit_.Check(*entry, kWindow)) return;
  // Only the dispatcher puts entries here, so the count cannot grow between test and put.
  if (buffer_.Size() >= kMaxWaiting) return;
  buffer_.TryPush(entry);
}

void fileSender::listen() {
  try {
    while (auto entry = buffer_.Pop()) {
      if (auto error = send(*entry)) {
        // The failure is reported through the entry's own logger with a "logger:" message, which
        // the dispatcher never passes to sinks, so a failed write does not cause further writes.
        // An entry without a logger goes unreported.
        if (Logger* owner = (*entry)->logger) {
          owner->Log(Level::Error, "logger: File send error", {{"error", std::move(error)}});
        }
      }
    }
  } catch (...) {
    // Only a raised failure gets here (no data directory): nothing can log to the file anymore.
    errors::EndProcess(std::current_exception());
  }
}

errors::Error fileSender::send(const EntryPtr& entry) {
  const Formatted formatted =
      entry->logger ? entry->logger->Formatter()->Format(*entry) : formatter().Format(*entry);
  if (formatted.error) return formatted.error;

  const std::string path = log_path_();
  const char* stage = "open";
  // AppendFile names the failing step in `stage`; an open failure and a later write failure get
  // different messages, both wrapped as WriteError.
  if (auto ec = platform::AppendFile(path, formatted.text, kFileMode, stage)) {
    const std::string_view step(stage);
    if (step == "open") {
      return WriteError::Make(errors::FromCode(ec, "open", path),
                              "logger: Failed to open log file");
    }
    return WriteError::Make(errors::FromCode(ec, step, path),
                            "logger: Failed to write to log file");
  }
  return nullptr;
}

}  // namespace logger
