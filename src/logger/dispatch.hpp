// Copies log entries off the logging thread to the log sinks: a hook puts each entry into a
// queue of 32, and a dispatcher thread offers it to every sink in registration order.
#pragma once

#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "logger/queue.hpp"
#include "logger/sender.hpp"

namespace logger {

using EntryQueue = BoundedQueue<EntryPtr>;

// Feeds the dispatch queue with the entries at levels Info and more severe.
class logHook final : public Hook {
 public:
  explicit logHook(std::shared_ptr<EntryQueue> buffer) : buffer_(std::move(buffer)) {}
  // Info, Warn, Error, Fatal, Panic.
  std::vector<Level> Levels() const override;
  // Appends the entry, waiting while 32 wait; never fails.
  errors::Error Fire(const EntryPtr& entry) override;

 private:
  std::shared_ptr<EntryQueue> buffer_;
};

// The logging subsystem's reports about itself ("logger:" and more): never offered to sinks,
// so a failing sink cannot feed on its own failure reports.
bool IsOwnReport(std::string_view message);

class Dispatch {
 public:
  static constexpr std::size_t kCapacity = 32;

  explicit Dispatch(std::vector<std::shared_ptr<sender>> senders);
  // Stops taking entries, offers those already waiting to the sinks, joins the dispatcher and
  // then releases the sinks (which finish their own queues).
  ~Dispatch();
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  // Runs Init of every sink in order, then starts the dispatcher thread (once).
  void initSender();

  // A hook that feeds this dispatcher's queue; add it to the logger after initSender.
  std::shared_ptr<Hook> NewHook() const;

 private:
  void dispatch();

  std::shared_ptr<EntryQueue> buffer_;
  std::vector<std::shared_ptr<sender>> senders_;
  std::thread dispatcher_;
};

}  // namespace logger
