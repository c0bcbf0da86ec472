/*
 * Turns a node path into an OSRM-style route object in two passes. plan_route first derives one
 * PathEdge and one bearing per pair of neighbouring nodes, cuts them into steps, and computes each
 * step's totals and maneuver as plain numbers. build_route_json then adds the texts and points and
 * writes the JSON. The edge and bearing lists run in parallel, so index i means the same segment
 * in both, and the edges must be filled before the bearings.
 */
#include "routing/graph/route_json.hpp"

#include <cmath>
#include <string>

#include "routing/graph/geo.hpp"

namespace qv::routing {

const std::string& graph_text(const RoutingGraph& graph, std::uint32_t id) {
  // Static, so the reference returned for an id beyond the table stays valid after the call.
  static const std::string kNoText;
  return id < graph.strings.size() ? graph.strings[id] : kNoText;
}

namespace {

const std::string& text_of(const RoutingGraph& graph, std::uint32_t id) {
  return graph_text(graph, id);
}

Json point_of(const RoutingGraph& graph, NodeIndex v) {
  // Longitude comes first here, the reverse of the latitude-first arguments of the distance and
  // bearing functions.
  return Json::array({graph.lon[v], graph.lat[v]});
}

Json line_string(Json coordinates) {
  Json line = Json::object();
  line["coordinates"] = std::move(coordinates);
  line["type"] = "LineString";
  return line;
}

void fill_path_edges(const RoutingGraph& graph, const NodePath& path,
                     std::vector<PathEdge>& edges) {
  edges.clear();
  // An empty path would wrap the subtraction to a huge count and make reserve throw, hence the
  // callers' minimum of two nodes.
  edges.reserve(path.size() - 1);
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    PathEdge pe;
    pe.from_node = path[i];
    pe.to_node = path[i + 1];
    // The first edge to the next node in list order, whichever one the search took.
    for (const GraphEdge& e : graph.out_edges(pe.from_node)) {
      if (e.target == pe.to_node) {
        pe.duration_s = e.time_ms / 1000.0;
        pe.name_id = e.name_id;
        pe.ref_id = e.ref_id;
        pe.junction_id = e.junction_id;
        break;
      }
    }
    // Measured from the node positions whether or not an edge matched, so a pair without an edge
    // still has a length but a duration of 0.
    pe.distance_m = haversine_m(graph.lat[pe.from_node], graph.lon[pe.from_node],
                                graph.lat[pe.to_node], graph.lon[pe.to_node]);
    edges.push_back(pe);
  }
}

void fill_segment_bearings(const std::vector<PathEdge>& path_edges, const RoutingGraph& graph,
                           std::vector<double>& bearings) {
  bearings.clear();
  bearings.reserve(path_edges.size());
  for (const PathEdge& e : path_edges) {
    bearings.push_back(initial_bearing_deg(graph.lat[e.from_node], graph.lon[e.from_node],
                                           graph.lat[e.to_node], graph.lon[e.to_node]));
  }
}

// Calls f(first, last) for each step range in order. @pre !edges.empty()
template <class F>
void for_each_step_range(const std::vector<PathEdge>& edges, const std::vector<double>& bearings,
                         F&& f) {
  const std::size_t m = edges.size();
  std::size_t s = 0;
  for (std::size_t l = 0; l + 1 < m; ++l) {
    const PathEdge& a = edges[l];
    const PathEdge& b = edges[l + 1];
    // Ids are compared here, not texts, so two ids with equal text still split. Only neighbouring
    // bearings are compared: two bends of 20 degrees in a row stay in one step, while a single
    // bend of exactly 25 splits.
    const bool split = a.name_id != b.name_id || a.ref_id != b.ref_id ||
                       a.junction_id != b.junction_id ||
                       std::fabs(turn_angle_deg(bearings[l], bearings[l + 1])) >= TURN_SPLIT_DEG;
    if (split) {
      f(s, l);
      s = l + 1;
    }
  }
  // The last range has no change after it to close it. With four edges and a new name at edge 2,
  // the calls are f(0, 1) and then f(2, 3).
  f(s, m - 1);
}

}  // namespace

std::vector<PathEdge> collect_path_edges(const RoutingGraph& graph, const NodePath& path) {
  std::vector<PathEdge> edges;
  fill_path_edges(graph, path, edges);
  return edges;
}

std::vector<StepRange> split_step_ranges(const std::vector<PathEdge>& edges,
                                         const std::vector<double>& bearings) {
  std::vector<StepRange> ranges;
  for_each_step_range(edges, bearings, [&](std::size_t first, std::size_t last) {
    ranges.push_back({first, last});
  });
  return ranges;
}

// Each limit belongs to the wider class: -15 gives "slight left", 45 gives "right" and 165 gives
// "uturn". A NaN angle fails every comparison and also ends as "uturn".
const char* turn_modifier(double a) {
  const double mag = std::fabs(a);
  if (mag < 15)
    return "straight";
  if (mag < 45)
    return a > 0 ? "slight right" : "slight left";
  if (mag < 135)
    return a > 0 ? "right" : "left";
  if (mag < 165)
    return a > 0 ? "sharp right" : "sharp left";
  return "uturn";
}

namespace {

Json maneuver(double bearing_after, double bearing_before, Json location, const char* modifier,
              const char* type) {
  Json m = Json::object();
  // Rounding happens only on output; turn angles and step types are worked out from the unrounded
  // bearings.
  m["bearing_after"] = std::round(bearing_after);
  m["bearing_before"] = std::round(bearing_before);
  m["location"] = std::move(location);
  m["modifier"] = modifier;
  m["type"] = type;
  return m;
}

Json step(double distance, double duration, Json geometry, Json maneuver_object,
          const std::string& name, const std::string& ref) {
  Json s = Json::object();
  s["distance"] = distance;
  s["duration"] = duration;
  s["geometry"] = std::move(geometry);
  s["intersections"] = Json::array();
  s["maneuver"] = std::move(maneuver_object);
  s["mode"] = "driving";
  s["name"] = name;
  s["ref"] = ref;
  s["weight"] = duration;
  return s;
}

// The result for a path of fewer than two nodes. Its legs are empty and it has no weight keys, so
// readers can't count on a first leg.
Json short_route() {
  Json route = Json::object();
  route["distance"] = 0.0;
  route["duration"] = 0.0;
  route["geometry"] = line_string(Json::array());
  route["legs"] = Json::array();
  return route;
}

}  // namespace

std::vector<double> collect_segment_bearings(const std::vector<PathEdge>& path_edges,
                                             const RoutingGraph& graph) {
  std::vector<double> bearings;
  fill_segment_bearings(path_edges, graph, bearings);
  return bearings;
}

Json path_coordinates(const NodePath& path, const RoutingGraph& graph) {
  Json points = Json::array();
  points.get_ref<Json::array_t&>().reserve(path.size());
  for (NodeIndex v : path)
    points.push_back(point_of(graph, v));
  return points;
}

void plan_route(const RoutingGraph& graph, const NodePath& path, RoutePlan& plan) {
  fill_path_edges(graph, path, plan.edges);
  fill_segment_bearings(plan.edges, graph, plan.bearings);
  const std::vector<PathEdge>& edges = plan.edges;
  const std::vector<double>& bearings = plan.bearings;
  plan.steps.clear();
  plan.distance = 0.0;
  plan.duration = 0.0;
  for_each_step_range(edges, bearings, [&](std::size_t f, std::size_t e) {
    // The first step keeps the defaults, "depart" and "straight", because the block below needs a
    // previous step.
    StepPlan step{f, e};
    for (std::size_t i = f; i <= e; ++i) {
      step.distance += edges[i].distance_m;
      step.duration += edges[i].duration_s;
    }
    step.bearing_after = bearings[f];
    step.bearing_before = step.bearing_after;
    if (!plan.steps.empty()) {
      // Refers into plan.steps, so it must not be used after the push_back below, which may move
      // the elements.
      const StepPlan& prev = plan.steps.back();
      const PathEdge& first = edges[f];
      const std::string& name = text_of(graph, first.name_id);
      step.bearing_before = bearings[prev.last];
      const double a = turn_angle_deg(step.bearing_before, step.bearing_after);
      step.modifier = turn_modifier(a);
      // Only the change into a roundabout counts; a step that starts while already inside one is
      // typed by the rules below.
      const bool enters_roundabout = text_of(graph, first.junction_id) == "roundabout" &&
                                     text_of(graph, edges[prev.last].junction_id) != "roundabout";
      // Names and refs are equal throughout a range, so the previous step's first edge speaks for
      // all of it. Unnamed roads never count as the same road.
      const bool same_road =
          name == text_of(graph, edges[prev.first].name_id) &&
          text_of(graph, first.ref_id) == text_of(graph, edges[prev.first].ref_id) && !name.empty();
      if (enters_roundabout) {
        step.type = "roundabout";
      } else if (same_road) {
        // A 30 degree bend on the same road is "continue" with modifier "slight right"; onto
        // another road it is "turn".
        step.type = std::fabs(a) < 45 ? "continue" : "turn";
      } else {
        step.type = std::fabs(a) < 15 ? "new name" : "turn";
      }
    }
    plan.steps.push_back(step);
    plan.distance += step.distance;
    plan.duration += step.duration;
  });
}

Json build_route_json(const RoutingGraph& graph, const NodePath& path) {
  if (path.size() < 2)
    return short_route();

  RoutePlan plan;
  plan_route(graph, path, plan);
  const std::vector<PathEdge>& edges = plan.edges;

  Json steps = Json::array();
  steps.get_ref<Json::array_t&>().reserve(plan.steps.size() + 1);
  for (const StepPlan& s : plan.steps) {
    const PathEdge& first = edges[s.first];
    Json coords = Json::array();
    // A range of k edges has k + 1 points: edges 2 to 4 give 4 - 2 + 2 = 4. The node where two
    // steps meet appears in both.
    coords.get_ref<Json::array_t&>().reserve(s.last - s.first + 2);
    coords.push_back(point_of(graph, first.from_node));
    for (std::size_t i = s.first; i <= s.last; ++i)
      coords.push_back(point_of(graph, edges[i].to_node));
    steps.push_back(step(s.distance, s.duration, line_string(std::move(coords)),
                         maneuver(s.bearing_after, s.bearing_before,
                                  point_of(graph, first.from_node), s.modifier, s.type),
                         text_of(graph, first.name_id), text_of(graph, first.ref_id)));
  }

  const PathEdge& last = edges.back();
  const double arrive_bearing = plan.bearings.back();
  // The arrival point is given twice so that the zero-length line still has two positions. Both
  // bearings are that of the last edge, and its name and ref are repeated.
  steps.push_back(step(
      0.0, 0.0,
      line_string(Json::array({point_of(graph, last.to_node), point_of(graph, last.to_node)})),
      maneuver(arrive_bearing, arrive_bearing, point_of(graph, last.to_node), "straight", "arrive"),
      text_of(graph, last.name_id), text_of(graph, last.ref_id)));

  Json leg = Json::object();
  leg["distance"] = plan.distance;
  leg["duration"] = plan.duration;
  leg["steps"] = std::move(steps);
  leg["summary"] = "";
  leg["weight"] = plan.duration;

  Json route = Json::object();
  route["distance"] = plan.distance;
  route["duration"] = plan.duration;
  // Built from the path itself rather than by joining the step lines, which would repeat the nodes
  // where steps meet.
  route["geometry"] = line_string(path_coordinates(path, graph));
  route["legs"] = Json::array({std::move(leg)});
  route["weight"] = plan.duration;
  route["weight_name"] = "duration";
  return route;
}

}  // namespace qv::routing
