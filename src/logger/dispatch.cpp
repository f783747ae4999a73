/*
 * Connects logging to the sinks: logHook pushes entries into a shared bounded queue, and the
 * dispatcher thread started by initSender pops them and passes each one to every sender's Parse.
 */
#include "logger/dispatch.hpp"

namespace logger {

std::vector<Level> logHook::Levels() const {
  return {Level::Info, Level::Warn, Level::Error, Level::Fatal, Level::Panic};
}

errors::Error logHook::Fire(const EntryPtr& entry) {
  buffer_->Push(entry);
  return nullptr;
}

bool IsOwnReport(std::string_view message) {
  constexpr std::string_view kPrefix = "logger:";
  // The message must be strictly longer than the prefix: a message of exactly "logger:" is still
  // offered to sinks.
  return message.size() > kPrefix.size() && message.starts_with(kPrefix);
}

Dispatch::Dispatch(std::vector<std::shared_ptr<sender>> senders)
    : buffer_(std::make_shared<EntryQueue>(kCapacity)), senders_(std::move(senders)) {}

Dispatch::~Dispatch() {
  // Closing first wakes the dispatcher from Pop; joining without it would wait forever.
  buffer_->Close();
  if (dispatcher_.joinable()) dispatcher_.join();
}

void Dispatch::initSender() {
  if (dispatcher_.joinable()) return;
  for (const auto& sink : senders_) sink->Init();
  dispatcher_ = std::thread([this] { dispatch(); });
}

std::shared_ptr<Hook> Dispatch::NewHook() const {
  return std::make_shared<logHook>(buffer_);
}

void Dispatch::dispatch() {
  while (auto entry = buffer_->Pop()) {
    if (IsOwnReport((*entry)->message)) continue;
    for (const auto& sink : senders_) sink->Parse(*entry);
  }
}

}  // namespace logger
