#pragma once
// The body of "compute_local_route": a driving route on the route's stored graph
// from the truck's position (and heading, when known) to a target point.
#include "app/app_context.hpp"
#include "app/args.hpp"
#include "app/command.hpp"
#include "routing/commands/graph_cache.hpp"

namespace qv::routing {

// Reads routeNumber, fromLat, fromLon, toLat, toLon and fromBearingDeg, then holds
// the cache lock from the cache check until the route object is built. Replies with
// {geometry, distance_m, duration_s, legs, route}, or a failure text.
CommandResult compute_local_route(GraphCacheCell& cache, const AppContext& app,
                                  const ArgReader& args);

}  // namespace qv::routing
