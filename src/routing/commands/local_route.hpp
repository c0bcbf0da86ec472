#pragma once
// The body of "compute_local_route": a driving route on the route's stored graph
// from the truck's position (and heading, when known) to a target point.
#include "app/app_context.hpp"
#include "app/args.hpp"
#include "app/command.hpp"
#include "routing/commands/graph_cache.hpp"

namespace qv::routing {

// The reply of a local route: the route object's members lifted to the top, then
// the whole object.
struct LocalRouteResult {
  Json geometry;          // the route's "geometry", null when absent
  double distance_m = 0;  // the route's "distance", 0 when absent or not a number
  double duration_s = 0;  // the route's "duration", likewise
  Json legs;              // the route's "legs", an empty array when absent
  Json route;             // the whole route object
};

// The reply object: geometry, distance_m, duration_s, legs, route, in this order.
Json local_route_result_to_json(LocalRouteResult&& result);

// Reads routeNumber, fromLat, fromLon, toLat, toLon and fromBearingDeg, then holds
// the cache lock from the cache check until the route object is built. Replies with
// {geometry, distance_m, duration_s, legs, route}, or a failure text.
CommandResult compute_local_route(GraphCacheCell& cache, const AppContext& app,
                                  const ArgReader& args);

}  // namespace qv::routing
