/*
 * Builds the two handlers that read or act on every profile in profiles.Profiles; both capture the
 * Module by reference, so it must outlive the routes.
 */
#include "handlers/status_stop.hpp"

#include "profile/profile.hpp"

namespace handlers {

Handler StatusGet(profile::Module& profiles) {
  return [&profiles](Context& context) -> boost::asio::awaitable<void> {
    context.JsonText(200,
                     profiles.Profiles.GetStatus() ? R"({"status":true})" : R"({"status":false})");
    co_return;
  };
}

Handler StopPost(profile::Module& profiles) {
  return [&profiles](Context& context) -> boost::asio::awaitable<void> {
    // The result of each Stop is not looked at, and each is awaited before the next starts.
    for (const auto& [id, record] : profiles.Profiles.GetProfiles()) co_await record->Stop();
    context.JsonText(200, "null");
  };
}

}  // namespace handlers
