/*
 * Chooses where a command runs: a window in Local mode gets a route with a null client, and the
 * WsClient is looked up only for other modes.
 */
#include "remote/forward.h"

namespace velkor::remote {

Result<Route> route_for(const base::CommandCall& call) {
  auto projects = call.managed<ActiveProjectState>("ActiveProjectState");
  if (!projects) return Err(projects.error());
  Route route{*projects, nullptr};
  if ((*projects)->mode(call.window) == ProjectMode::Local) return route;
  auto client = call.managed<WsClient>("WsClient");
  if (!client) return Err(client.error());
  route.client = *client;
  return route;
}

}  // namespace velkor::remote
