/*
 * Builds the /profile handlers. Each captures the profile module by reference, so the module must
 * outlive them. POST and DELETE read the body with ReadProfileData and answer 400 when that fails.
 */
#include "handlers/profile_endpoints.hpp"

#include <boost/json/object.hpp>

#include "handlers/profile_data.hpp"
#include "profile/profile.hpp"

namespace handlers {

Handler ProfileGet(profile::Module& profiles) {
  return [&profiles](Context& context) -> boost::asio::awaitable<void> {
    boost::json::object listing;
    // The snapshot is ordered by Id, so members come out in byte order.
    for (const auto& [id, record] : profiles.Profiles.GetProfiles()) {
      listing[id] = record->ToJson();
    }
    context.Json(200, listing);
    co_return;
  };
}

Handler ProfilePost(profile::Module& profiles) {
  return [&profiles](Context& context) -> boost::asio::awaitable<void> {
    ProfileData data;
    if (auto err = ReadProfileData(context.request(), data)) {
      context.AbortWithError(400, err);
      co_return;
    }
    // Only the strings are moved out of data, so data.Timeout is still readable for Start below.
    auto record =
        profile::Profile::Create(profiles, {std::move(data.Id), std::move(data.Data),
                                            std::move(data.Username), std::move(data.Password)});
    if (auto err = co_await record->Start(data.Timeout)) {
      context.AbortWithError(500, err);
      co_return;
    }
    context.JsonText(200, "null");
  };
}

Handler ProfileDel(profile::Module& profiles) {
  return [&profiles](Context& context) -> boost::asio::awaitable<void> {
    ProfileData data;
    if (auto err = ReadProfileData(context.request(), data)) {
      context.AbortWithError(400, err);
      co_return;
    }
    // An Id with no registered profile is not an error: nothing is stopped, and the answer is
    // still 200 null.
    if (auto record = profiles.Profiles.GetProfile(data.Id)) {
      if (auto err = co_await record->Stop()) {
        context.AbortWithError(500, err);
        co_return;
      }
    }
    context.JsonText(200, "null");
  };
}

}  // namespace handlers
