#pragma once
// The body of "compute_local_route": a driving route on the route's stored graph
// from the truck's position (and heading, when known) to a target point.
#include "app/app_context.hpp"
#include "app/args.hpp"
#include "app/command.hpp"
#include "routing/commands/graph_cache.hpp"
#include "routing/commands/local_route_reply.hpp"
#include "routing/graph/search.hpp"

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

// What the route requests on one cached graph reuse, one request at a time.
struct RouteWorkspace {
  SearchWorkspace search;
  RouteReplyScratch reply;
};

// The reply's members from a route object (build_route_json): its geometry, distance,
// duration and legs, or their defaults where one is missing, then the whole object.
LocalRouteResult local_route_result_of(Json route);

// The reply object: geometry, distance_m, duration_s, legs, route, in this order.
Json local_route_result_to_json(LocalRouteResult&& result);

// Reads routeNumber, fromLat, fromLon, toLat, toLon and fromBearingDeg, then holds
// the cache lock from the cache check until the reply is written. Replies with the
// text of {geometry, distance_m, duration_s, legs, route} (what
// local_route_result_to_json gives for the route object of the path, dumped), or a
// failure text.
CommandResult compute_local_route(GraphCacheCell& cache, const AppContext& app,
                                  const ArgReader& args);

}  // namespace qv::routing
