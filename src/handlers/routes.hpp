// The service's route table and stages, installed on a pipeline.
#pragma once

#include <string>

#include "handlers/pipeline.hpp"

namespace handlers {

// What the endpoints work with; owned by the caller and outliving the pipeline.
struct Services {
  std::string key;
};

// Installs Auth, Recovery and Errors in that order, then every route.
void Register(Pipeline& pipeline, Services& services);

}  // namespace handlers
