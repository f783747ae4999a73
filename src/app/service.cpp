/*
 * Builds every module of the service inside one heap object. Its members are constructed in
 * declaration order, so each module gets references to the members declared before it. The Service
 * methods only forward to those parts. The constructor starts the watchdog. Listen registers the
 * routes, starts the detector, then opens the server, and removes leftover files only after
 * listening succeeded.
 */
#include "app/service.hpp"

#include "auth/key.hpp"
#include "handlers/pipeline.hpp"
#include "handlers/routes.hpp"
#include "handlers/server.hpp"
#include "profile/leftovers.hpp"
#include "utils/taps.hpp"

namespace app {

struct Service::Parts {
  Parts(boost::asio::io_context& io, Settings s)
      : settings(std::move(s)),
        profiles(io.get_executor(), bus, lockedInterfaces, settings.profile),
        detector(
            io.get_executor(), [this] { profiles.Profiles.ResetProfiles(); }, settings.now,
            settings.watch),
        services{.key = {},
                 .bus = bus,
                 .profiles = profiles,
                 .events = settings.events,
                 .wakeup = settings.wakeup},
        server(io.get_executor(), pipeline) {
    // Profiles and detector share one clock, the function from the settings.
    profiles.now = settings.now;
    profiles.ping.Stamp(settings.now());
    // Overrides the module's directory lookup only when a directory was given; an empty one keeps
    // the module's own default.
    if (!settings.root_dir.empty()) profiles.root_dir = [dir = settings.root_dir] { return dir; };
  }

  Settings settings;
  // Each after the modules it uses.
  utils::LockedInterfaces lockedInterfaces;
  event::Bus bus;
  profile::Module profiles;
  watch::Detector detector;
  handlers::Services services;
  handlers::Pipeline pipeline;
  handlers::Server server;
};

Service::Service(boost::asio::io_context& io, Settings settings)
    : parts_(std::make_unique<Parts>(io, std::move(settings))) {
  profile::StartWatchdog(parts_->profiles);
}

Service::~Service() = default;

errors::Error Service::InitAuth() {
  return auth::Init(parts_->services.key);
}

errors::Error Service::Listen() {
  handlers::Register(parts_->pipeline, parts_->services);
  parts_->detector.StartWatch();
  if (auto error = parts_->server.Listen(parts_->settings.address, parts_->settings.port)) {
    return error;
  }
  // Reached only when listening succeeded; a failed Listen leaves the files in place.
  profile::RemoveLeftoverFiles();
  return nullptr;
}

unsigned short Service::port() const {
  return parts_->server.port();
}

boost::asio::awaitable<errors::Error> Service::Serve() {
  return parts_->server.Serve();
}

const std::string& Service::key() const {
  return parts_->services.key;
}

event::Bus& Service::bus() {
  return parts_->bus;
}

profile::Module& Service::profiles() {
  return parts_->profiles;
}

}  // namespace app
