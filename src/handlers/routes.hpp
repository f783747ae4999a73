// The service's route table and stages, installed on a pipeline.
#pragma once

#include <string>

#include "event/bus.hpp"
#include "handlers/events_stream.hpp"
#include "handlers/pipeline.hpp"
#include "handlers/wakeup_probe.hpp"
#include "profile/module.hpp"

namespace handlers {

// What the endpoints work with; owned by the caller and outliving the pipeline.
struct Services {
  std::string key;
  event::Bus& bus;
  profile::Module& profiles;
  EventsSettings events{};
  WakeupSettings wakeup{};
};

// Installs Auth, Recovery and Errors in that order, then every route.
void Register(Pipeline& pipeline, Services& services);

}  // namespace handlers
