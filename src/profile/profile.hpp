// One VPN connection profile as the UI asked for it, and its OpenVPN run.
//
// A record is started at most once. `Start` registers it, writes its files, reserves an adapter
// and launches OpenVPN; its output becomes "output" events and status changes; however the run
// ends, the exit watcher unregisters it and a clean-up task reports "disconnected", removes its
// files and wakes the callers of `Wait`. Every task of a run holds the record, so it lives as
// long as any of them, the registry or an event in flight refers to it.
//
// The fields that change during a run are read and written by several tasks under one guard that
// is never held while an event is published, while sleeping or while waiting for anything.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "event/event.hpp"
#include "profile/module.hpp"
#include "utils/taps.hpp"

namespace platform {
class Process;
}

namespace profile {

class Profile final : public event::Payload, public std::enable_shared_from_this<Profile> {
 public:
  struct Fields {
    std::string id, data, username, password;
  };
  // A new record with `Init` applied: not started, not registered, empty status.
  static ProfilePtr Create(Module& module, Fields fields);

  const std::string Id;
  const std::string Data;
  const std::string Username;
  const std::string Password;

  // {"id","status","timestamp","server_addr","client_addr"}, read as one consistent set.
  boost::json::value ToJson() const override;

  std::string Status() const;
  std::int64_t Timestamp() const;
  std::string ServerAddr() const;
  std::string ClientAddr() const;

  // Starts the run; with `timeout` it is killed when not connected within the connect time-out.
  // A record whose Id is registered already is left alone and Start succeeds.
  boost::asio::awaitable<errors::Error> Start(bool timeout);
  // Marks the run "disconnecting", kills OpenVPN and resets the network; success at once when
  // there is no running process.
  boost::asio::awaitable<errors::Error> Stop();
  // Asks OpenVPN to reset its connection (the hang-up signal).
  errors::Error Reset();
  // Returns once the current run's clean-up has finished (at once when none is in progress).
  boost::asio::awaitable<void> Wait();
  // A new, unstarted record with this one's Id, Data, Username and Password.
  ProfilePtr Copy() const;

  // Handles one line of OpenVPN output (called by the output readers; public for tests).
  void parseLine(std::string_view line);
  // Publishes "update" with this record, then "connected" or "disconnected" for the service.
  void update();

  // Private to construction through Create.
  struct Token {};
  Profile(Token, Module& module, Fields fields);

 private:
  struct Run;

  void pushOutput(std::string_view line);
  void publish(const char* type, std::shared_ptr<const event::Payload> data);
  void clearStatus(Clock::time_point start);
  void failStart(Clock::time_point start);
  std::string getOpenvpnPath() const;

  static boost::asio::awaitable<void> readOutput(ProfilePtr self, std::shared_ptr<Run> run,
                                                 bool is_stdout);
  static boost::asio::awaitable<void> watchExit(ProfilePtr self, std::shared_ptr<Run> run,
                                                Clock::time_point start);
  static boost::asio::awaitable<void> cleanUp(ProfilePtr self, Clock::time_point start);
  static boost::asio::awaitable<void> timeoutTask(ProfilePtr self, std::shared_ptr<Run> run);

  Module& module_;

  mutable std::mutex fields_;  // guards everything below up to stateLock
  std::string status_;
  std::int64_t timestamp_ = 0;
  std::string server_addr_;
  std::string client_addr_;
  Clock::time_point last_auth_err_{};
  std::vector<std::string> rem_paths_;
  std::shared_ptr<Run> run_;  // the prepared command and, once started, its process
  std::optional<utils::Interface> intf_;

  std::mutex stateLock;  // guards state and waiters
  bool state = false;
  std::vector<std::shared_ptr<struct Waiter>> waiters;
};

}  // namespace profile
