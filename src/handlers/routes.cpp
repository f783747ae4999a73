#include "handlers/routes.hpp"

#include "handlers/ping.hpp"
#include "handlers/stages.hpp"

namespace handlers {

void Register(Pipeline& pipeline, Services& services) {
  pipeline.Use(Auth(services.key));
  pipeline.Use(Recovery());
  pipeline.Use(Errors());
  pipeline.Route("GET", "/ping", PingGet());
}

}  // namespace handlers
