/*
 * Wires every route and stage into the pipeline. Stages run in the order added, each wrapping the
 * next. So Auth, built from services.key, sees every request first, routed or not, and Recovery
 * and Errors run only if Auth continues.
 */
#include "handlers/routes.hpp"

#include "handlers/events_endpoints.hpp"
#include "handlers/ping.hpp"
#include "handlers/profile_endpoints.hpp"
#include "handlers/stages.hpp"
#include "handlers/status_stop.hpp"

namespace handlers {

void Register(Pipeline& pipeline, Services& services) {
  pipeline.Use(Auth(services.key));
  pipeline.Use(Recovery());
  pipeline.Use(Errors());
  pipeline.Route("GET", "/events", EventsGet(services));
  pipeline.Route("GET", "/profile", ProfileGet(services.profiles));
  pipeline.Route("POST", "/profile", ProfilePost(services.profiles));
  pipeline.Route("DELETE", "/profile", ProfileDel(services.profiles));
  pipeline.Route("GET", "/ping", PingGet());
  pipeline.Route("POST", "/stop", StopPost(services.profiles));
  pipeline.Route("GET", "/status", StatusGet(services.profiles));
  pipeline.Route("POST", "/wakeup", WakeupPost(services));
}

}  // namespace handlers
