// The whole service in-process on a free port, with stand-in commands on PATH, the fake OpenVPN
// below a root directory of its own, and settings a test chooses.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/service.hpp"
#include "support/http_client.hpp"
#include "support/test_support.hpp"

namespace testing_support {

class ServiceHarness {
 public:
  // `adjust` may change the settings before the service is made.
  explicit ServiceHarness(const std::function<void(app::Settings&)>& adjust = {});
  ~ServiceHarness();

  unsigned short port() const { return service_->port(); }
  const std::string& key() const { return service_->key(); }
  const TempDir& dir() const { return dir_; }
  std::string CallLog() const { return ReadAll(dir_.file("calls.log")); }

  // A request with the access key.
  HttpAnswer Call(const std::string& method, const std::string& target,
                  const std::string& body = "", const std::string& content_type = "");
  // Starts a profile whose config is `script` (JSON body); the answer's status.
  int StartProfile(const std::string& id, const std::string& script, bool timeout = false);

 private:
  TempDir dir_;
  ScopedEnv state_env_, path_env_, ipconfig_env_, calls_env_, arch_env_;
  boost::asio::io_context io_{1};
  std::unique_ptr<app::Service> service_;
  std::thread thread_;
};

}  // namespace testing_support
