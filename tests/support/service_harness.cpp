/*
 * Runs the whole service inside the test process. The member initializers set or unset environment
 * variables for the object's lifetime, and they run before the constructor body. The body then
 * creates root/openvpn/32/openvpn.exe as a symlink to the fixture program, builds the service with
 * the chosen settings and runs its event loop on a background thread. Call attaches the service's
 * key to each request. The destructor first asks the service to stop its runs, then stops the
 * loop, joins the thread and only then destroys the service.
 */
#include "support/service_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testing_support {

namespace {
const std::string kFixtures = FIXTURES_DIR;
}

ServiceHarness::ServiceHarness(const std::function<void(app::Settings&)>& adjust)
    : state_env_("STATE_DIRECTORY", dir_.file("state")),
      path_env_("PATH", kFixtures + "/bin:" + std::string(std::getenv("PATH"))),
      ipconfig_env_("FAKE_IPCONFIG_OUTPUT", kFixtures + "/ipconfig/no-tap.txt"),
      calls_env_("FAKE_CALL_LOG", dir_.file("calls.log")),
      arch_env_("PROGRAMFILES(X86)", std::nullopt) {
  std::filesystem::create_directories(dir_.file("root/openvpn/32"));
  std::filesystem::create_symlink(kFixtures + "/fake-openvpn",
                                  dir_.file("root/openvpn/32/openvpn.exe"));
  app::Settings settings;
  settings.port = 0;
  settings.root_dir = dir_.file("root");
  if (adjust) adjust(settings);
  service_ = std::make_unique<app::Service>(io_, std::move(settings));
  // Either call returning a non-null error aborts construction before the loop thread exists, so
  // the destructor never sees a half-started harness.
  if (service_->InitAuth() || service_->Listen()) throw std::runtime_error("service start failed");
  // The completion handler discards both the exception and the error Serve ends with.
  boost::asio::co_spawn(io_, service_->Serve(), [](std::exception_ptr, errors::Error) {});
  thread_ = std::thread([this] { io_.run(); });
}

ServiceHarness::~ServiceHarness() {
  // Runs still going would outlive the service: stop them first.
  try {
    Call("POST", "/stop");
  } catch (const std::exception&) {
  }
  io_.stop();
  thread_.join();
  // The service is destroyed only after the loop thread has been joined, so no handler still
  // running on the loop can touch it.
  service_.reset();
}

HttpAnswer ServiceHarness::Call(const std::string& method, const std::string& target,
                                const std::string& body, const std::string& content_type) {
  HttpCall call;
  call.method = method;
  call.target = target;
  call.body = body;
  call.headers = {{"Auth-Key", key()}};
  if (!content_type.empty()) call.headers.emplace_back("Content-Type", content_type);
  return Http(port(), call, std::chrono::seconds(30));
}

int ServiceHarness::StartProfile(const std::string& id, const std::string& script, bool timeout) {
  boost::json::object body{{"id", id}, {"data", script}, {"timeout", timeout}};
  return Call("POST", "/profile", boost::json::serialize(body), "application/json").status;
}

}  // namespace testing_support
