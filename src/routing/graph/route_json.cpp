#include "routing/graph/route_json.hpp"

#include <cmath>
#include <string>

#include "routing/graph/geo.hpp"

namespace qv::routing {
namespace {

const std::string kNoText;

const std::string& text_of(const RoutingGraph& graph, std::uint32_t id) {
  return id < graph.strings.size() ? graph.strings[id] : kNoText;
}

Json point_of(const RoutingGraph& graph, NodeIndex v) {
  return Json::array({graph.lon[v], graph.lat[v]});
}

Json line_string(Json coordinates) {
  Json line = Json::object();
  line["coordinates"] = std::move(coordinates);
  line["type"] = "LineString";
  return line;
}

}  // namespace

std::vector<PathEdge> collect_path_edges(const RoutingGraph& graph, const NodePath& path) {
  std::vector<PathEdge> edges;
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
    pe.distance_m = haversine_m(graph.lat[pe.from_node], graph.lon[pe.from_node],
                                graph.lat[pe.to_node], graph.lon[pe.to_node]);
    edges.push_back(pe);
  }
  return edges;
}

std::vector<StepRange> split_step_ranges(const std::vector<PathEdge>& edges,
                                         const std::vector<double>& bearings) {
  std::vector<StepRange> ranges;
  const std::size_t m = edges.size();
  std::size_t s = 0;
  for (std::size_t l = 0; l + 1 < m; ++l) {
    const PathEdge& a = edges[l];
    const PathEdge& b = edges[l + 1];
    const bool split = a.name_id != b.name_id || a.ref_id != b.ref_id ||
                       a.junction_id != b.junction_id ||
                       std::fabs(turn_angle_deg(bearings[l], bearings[l + 1])) >= TURN_SPLIT_DEG;
    if (split) {
      ranges.push_back({s, l});
      s = l + 1;
    }
  }
  ranges.push_back({s, m - 1});
  return ranges;
}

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
  bearings.reserve(path_edges.size());
  for (const PathEdge& e : path_edges) {
    bearings.push_back(initial_bearing_deg(graph.lat[e.from_node], graph.lon[e.from_node],
                                           graph.lat[e.to_node], graph.lon[e.to_node]));
  }
  return bearings;
}

Json path_coordinates(const NodePath& path, const RoutingGraph& graph) {
  Json points = Json::array();
  points.get_ref<Json::array_t&>().reserve(path.size());
  for (NodeIndex v : path)
    points.push_back(point_of(graph, v));
  return points;
}

Json build_route_json(const RoutingGraph& graph, const NodePath& path) {
  if (path.size() < 2)
    return short_route();

  const std::vector<PathEdge> edges = collect_path_edges(graph, path);
  const std::vector<double> bearings = collect_segment_bearings(edges, graph);
  const std::vector<StepRange> ranges = split_step_ranges(edges, bearings);

  Json steps = Json::array();
  steps.get_ref<Json::array_t&>().reserve(ranges.size() + 1);
  double total_distance = 0.0;
  double total_duration = 0.0;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const auto [f, e] = ranges[k];
    const PathEdge& first = edges[f];

    Json coords = Json::array();
    coords.get_ref<Json::array_t&>().reserve(e - f + 2);
    coords.push_back(point_of(graph, first.from_node));
    double distance = 0.0;
    double duration = 0.0;
    for (std::size_t i = f; i <= e; ++i) {
      coords.push_back(point_of(graph, edges[i].to_node));
      distance += edges[i].distance_m;
      duration += edges[i].duration_s;
    }

    const double after = bearings[f];
    const std::string& name = text_of(graph, first.name_id);
    const std::string& ref = text_of(graph, first.ref_id);
    double before = after;
    const char* type = "depart";
    const char* modifier = "straight";
    if (k > 0) {
      const PathEdge& prev_last = edges[ranges[k - 1].last];
      const PathEdge& prev_first = edges[ranges[k - 1].first];
      before = bearings[ranges[k - 1].last];
      const double a = turn_angle_deg(before, after);
      modifier = turn_modifier(a);
      const bool enters_roundabout = text_of(graph, first.junction_id) == "roundabout" &&
                                     text_of(graph, prev_last.junction_id) != "roundabout";
      const bool same_road = name == text_of(graph, prev_first.name_id) &&
                             ref == text_of(graph, prev_first.ref_id) && !name.empty();
      if (enters_roundabout) {
        type = "roundabout";
      } else if (same_road) {
        type = std::fabs(a) < 45 ? "continue" : "turn";
      } else {
        type = std::fabs(a) < 15 ? "new name" : "turn";
      }
    }
    steps.push_back(step(distance, duration, line_string(std::move(coords)),
                         maneuver(after, before, point_of(graph, first.from_node), modifier, type),
                         name, ref));
    total_distance += distance;
    total_duration += duration;
  }

  const PathEdge& last = edges.back();
  const double arrive_bearing = bearings.back();
  steps.push_back(step(
      0.0, 0.0,
      line_string(Json::array({point_of(graph, last.to_node), point_of(graph, last.to_node)})),
      maneuver(arrive_bearing, arrive_bearing, point_of(graph, last.to_node), "straight", "arrive"),
      text_of(graph, last.name_id), text_of(graph, last.ref_id)));

  Json leg = Json::object();
  leg["distance"] = total_distance;
  leg["duration"] = total_duration;
  leg["steps"] = std::move(steps);
  leg["summary"] = "";
  leg["weight"] = total_duration;

  Json route = Json::object();
  route["distance"] = total_distance;
  route["duration"] = total_duration;
  route["geometry"] = line_string(path_coordinates(path, graph));
  route["legs"] = Json::array({std::move(leg)});
  route["weight"] = total_duration;
  route["weight_name"] = "duration";
  return route;
}

}  // namespace qv::routing
