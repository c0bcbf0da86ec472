#pragma once
// A node path as an OSRM-shaped route: one leg, its steps with maneuvers, and
// [lon, lat] line geometries. Steps split where the name, ref or junction kind
// changes or the road bends by TURN_SPLIT_DEG or more; an arrival step of zero
// length closes the leg. Every object is written with its keys in byte order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/json.hpp"
#include "routing/graph/graph.hpp"
#include "routing/graph/search.hpp"

namespace qv::routing {

inline constexpr double TURN_SPLIT_DEG = 25.0;

// One segment of the path, between path positions i and i + 1.
struct PathEdge {
  double distance_m = 0;  // great-circle distance from from_node to to_node
  double duration_s = 0;  // the first matching edge's time_ms / 1000 (0 without an edge)
  NodeIndex from_node = 0;
  NodeIndex to_node = 0;
  std::uint32_t name_id = 0;  // 0 without an edge
  std::uint32_t ref_id = 0;
  std::uint32_t junction_id = 0;
};

// A run of consecutive path edges that forms one step (inclusive indices).
struct StepRange {
  std::size_t first, last;
};

// The text of a string id; the empty text for an id beyond the table.
const std::string& graph_text(const RoutingGraph& graph, std::uint32_t id);

// The segments of a path of at least two nodes. @pre path.size() >= 2
std::vector<PathEdge> collect_path_edges(const RoutingGraph& graph, const NodePath& path);

// The step ranges covering all path edges in order: a new step begins where name,
// ref or junction differ or the bend between consecutive edges is TURN_SPLIT_DEG or
// more. @pre !path_edges.empty() and one bearing per path edge
std::vector<StepRange> split_step_ranges(const std::vector<PathEdge>& path_edges,
                                         const std::vector<double>& bearings);

// The maneuver modifier of a turn angle in (-180, 180], positive to the right.
const char* turn_modifier(double angle_deg);

// Initial bearing of each path edge, degrees in [0, 360).
std::vector<double> collect_segment_bearings(const std::vector<PathEdge>& path_edges,
                                             const RoutingGraph& graph);

// The [lon, lat] point of every node of the path, in order.
Json path_coordinates(const NodePath& path, const RoutingGraph& graph);

// One step of the route before the arrival step: its range of path edges, its
// totals and its maneuver.
struct StepPlan {
  std::size_t first, last;                       // inclusive path edge indices
  double distance = 0;                           // sum of the range's distance_m, in order
  double duration = 0;                           // sum of the range's duration_s, in order
  double bearing_before = 0, bearing_after = 0;  // unrounded
  const char* modifier = "straight";
  const char* type = "depart";
};

// Everything the route object holds but its texts and points, for a path of at
// least two nodes. Its lists are reused from one route to the next.
struct RoutePlan {
  std::vector<PathEdge> edges;
  std::vector<double> bearings;
  std::vector<StepPlan> steps;  // the arrival step not included
  double distance = 0;          // the steps' distances added in order
  double duration = 0;
};

// Fills `plan` for the path. @pre path.size() >= 2, every node of the path a node of graph
void plan_route(const RoutingGraph& graph, const NodePath& path, RoutePlan& plan);

// The route object. Cannot fail. @pre every node of the path is a node of graph
Json build_route_json(const RoutingGraph& graph, const NodePath& path);

}  // namespace qv::routing
