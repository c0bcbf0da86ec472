#pragma once
// The reply of a local route written straight as JSON text, in one pass over the
// route's plan: the same bytes as the route object built as a Json value, lifted
// into the reply and dumped, without building either.
#include <cstddef>
#include <string>
#include <vector>

#include "routing/graph/graph.hpp"
#include "routing/graph/route_json.hpp"
#include "routing/graph/search.hpp"

namespace qv::routing {

// What one reply needs besides the graph and the path; reused from one reply to the
// next so that a long route allocates nothing new.
struct RouteReplyScratch {
  RoutePlan plan;
  std::vector<std::size_t> point_at;  // where each path node's point starts in the text
};

// Appends {"geometry":…,"distance_m":…,"duration_s":…,"legs":…,"route":…} for the
// path to `out`. The route's geometry and legs are written once and copied for
// their second place, and every path node's point is formatted once, its copies in
// the step geometries and maneuvers taken from the route geometry's text.
// @pre every node of the path is a node of graph
void write_local_route_reply(std::string& out, const RoutingGraph& graph, const NodePath& path,
                             RouteReplyScratch& scratch);

// The two halves of write_local_route_reply, for measuring them apart: the plan of
// the route (plan_route into scratch.plan, when the path has two nodes or more), then
// the text from that plan.
void plan_local_route_reply(const RoutingGraph& graph, const NodePath& path,
                            RouteReplyScratch& scratch);
void write_planned_local_route_reply(std::string& out, const RoutingGraph& graph,
                                     const NodePath& path, RouteReplyScratch& scratch);

}  // namespace qv::routing
