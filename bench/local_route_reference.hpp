/*
 * An A* search over a routing graph yields a node path, and the path is then turned into a JSON
 * route of steps and a reply around it. astar_search works in tables the caller keeps in a
 * Workspace, so a later search on them need not allocate again; the search leaves them in their
 * resting state when it ends, and the next one relies on that. reply_object takes the path, has
 * build_route_json cut it into steps, each with its geometry and maneuver, and lifts the main
 * members of the route to the top of the reply.
 */
#pragma once
// The local route as it was answered before the one-pass reply writer and the
// search's scan layout, kept unchanged to measure the new code against: the search
// with its tables and queue, the route object built as a Json value, and the reply
// assembled from it and dumped.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/json.hpp"
#include "routing/graph/geo.hpp"
#include "routing/graph/graph.hpp"
#include "routing/graph/huge_pages.hpp"
#include "routing/graph/nearest_node.hpp"
#include "routing/graph/route_json.hpp"
#include "routing/graph/search.hpp"

namespace qv::routing::reference {

struct Entry {
  std::uint64_t key;
  NodeIndex node;
};

// Per-node tables plus the lists that undo a search. Between searches each cost is kUnreached,
// each pred and heap_pos is kNone, and touched and heap are empty.
struct Workspace {
  std::vector<std::uint64_t> cost;
  std::vector<NodeIndex> pred;
  // Nodes given a cost by the running search, each listed once, so that the reset costs as much as
  // the search and not as much as the graph.
  std::vector<NodeIndex> touched;
  std::vector<Entry> heap;
  std::vector<std::uint32_t> heap_pos;
  std::vector<double> cos_lat;
};

// Doubles as the ceiling of saturated sums, so a path whose time overflows counts as no path.
constexpr std::uint64_t kUnreached = std::numeric_limits<std::uint64_t>::max();
constexpr NodeIndex kNone = std::numeric_limits<NodeIndex>::max();

// Unsigned overflow wraps to a sum below either operand, which is the test: kUnreached + 5 wraps
// to 4, which is less than a, and kUnreached is returned.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? kUnreached : sum;
}

// The travel-time estimate of a great-circle distance: truncated, saturated.
inline std::uint64_t distance_to_ms(double d) {
  const double h = d / HEURISTIC_SPEED_MPS * 1000.0;
  if (!(h > 0))
    return 0;  // NaN and negatives
  // The bound is 2^64; converting a double that large to a 64-bit integer is undefined, so it is
  // caught before the cast.
  if (h >= 18446744073709551616.0)
    return kUnreached;
  return static_cast<std::uint64_t>(h);
}

// The node breaks ties between equal keys. With one entry per node no two entries compare equal,
// which makes the pop order independent of the heap's layout.
inline bool before(const Entry& a, const Entry& b) {
  return a.key != b.key ? a.key < b.key : a.node < b.node;
}

// The search queue: a 4-ary min-heap of (key, node) ordered by key, then node, with
// one entry per node whose position the node records, so a lower key moves the
// node's entry up. Four children per entry make it shallower than a binary heap;
// the pop order is fixed by the total order alone.
class RouteQueue {
 public:
  RouteQueue(std::vector<Entry>& heap, std::vector<std::uint32_t>& pos) : heap_(heap), pos_(pos) {}
  bool empty() const { return heap_.empty(); }
  // Inserts the node, or lowers the key of its entry. @pre key <= its current key
  void push_or_lower(Entry e) {
    std::size_t i = pos_[e.node];
    // A node outside the queue starts in a new last slot; one already inside starts from its own
    // slot. Either way it can only move up, which is why the key must not have grown.
    if (i == kNone) {
      i = heap_.size();
      heap_.push_back(e);
    }
    while (i > 0) {
      // The children of slot i are 4i + 1 to 4i + 4, so slot 9 has parent (9 - 1) / 4 = 2, and
      // slot 2 has children 9 to 12.
      const std::size_t parent = (i - 1) / 4;
      if (!before(e, heap_[parent]))
        break;
      // Moves the parent down into the hole; e itself is written once, when its slot is known.
      place(i, heap_[parent]);
      i = parent;
    }
    place(i, e);
  }
  // route_queue_pop: removes and returns the smallest entry. @pre !empty()
  Entry pop() {
    const Entry top = heap_.front();
    // Done before the early return, so the last node to leave is marked as outside too. A node
    // popped earlier can then be queued again if a cheaper way to it turns up.
    pos_[top.node] = kNone;
    const Entry last = heap_.back();
    heap_.pop_back();
    const std::size_t n = heap_.size();
    if (n == 0)
      return top;
    // The hole left at the root sinks along the smallest child until the former last entry fits
    // there.
    std::size_t i = 0;
    for (;;) {
      const std::size_t first = 4 * i + 1;
      if (first >= n)
        break;
      std::size_t best = first;
      // The last parent may have fewer than four children.
      const std::size_t end = std::min(first + 4, n);
      for (std::size_t c = first + 1; c < end; ++c) {
        if (before(heap_[c], heap_[best]))
          best = c;
      }
      if (!before(heap_[best], last))
        break;
      place(i, heap_[best]);
      i = best;
    }
    place(i, last);
    return top;
  }
  // Leaves every node outside the queue.
  void clear() {
    for (const Entry& e : heap_)
      pos_[e.node] = kNone;
    heap_.clear();
  }

 private:
  // Every write to a heap slot goes through here or is followed by it, which keeps the recorded
  // positions in step with the heap.
  void place(std::size_t i, Entry e) {
    heap_[i] = e;
    pos_[e.node] = static_cast<std::uint32_t>(i);
  }

  std::vector<Entry>& heap_;
  std::vector<std::uint32_t>& pos_;
};

// Follows pred back from the goal and reverses the result. The goal must have been reached, or the
// walk would run into kNone; when start equals goal the path is that single node.
inline NodePath path_to(NodeIndex start, NodeIndex goal, const std::vector<NodeIndex>& pred) {
  NodePath path;
  for (NodeIndex v = goal; v != start; v = pred[v])
    path.push_back(v);
  path.push_back(start);
  std::reverse(path.begin(), path.end());
  return path;
}

// text_of returns a reference, so its fallback has to outlive the call.
inline const std::string kNoText;

inline const std::string& text_of(const RoutingGraph& graph, std::uint32_t id) {
  return id < graph.strings.size() ? graph.strings[id] : kNoText;
}

// Longitude comes first, the order GeoJSON uses.
inline Json point_of(const RoutingGraph& graph, NodeIndex v) {
  return Json::array({graph.lon[v], graph.lat[v]});
}

inline Json line_string(Json coordinates) {
  Json line = Json::object();
  line["coordinates"] = std::move(coordinates);
  line["type"] = "LineString";
  return line;
}

// Bearings are rounded to whole degrees only here; the turn angle is worked out from the unrounded
// ones.
inline Json maneuver(double bearing_after, double bearing_before, Json location,
                     const char* modifier, const char* type) {
  Json m = Json::object();
  m["bearing_after"] = std::round(bearing_after);
  m["bearing_before"] = std::round(bearing_before);
  m["location"] = std::move(location);
  m["modifier"] = modifier;
  m["type"] = type;
  return m;
}

inline Json step(double distance, double duration, Json geometry, Json maneuver_object,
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

// The route for a path of fewer than two nodes, such as when start equals goal: no legs and no
// weight members.
inline Json short_route() {
  Json route = Json::object();
  route["distance"] = 0.0;
  route["duration"] = 0.0;
  route["geometry"] = line_string(Json::array());
  route["legs"] = Json::array();
  return route;
}

inline Json path_coordinates(const NodePath& path, const RoutingGraph& graph) {
  Json points = Json::array();
  points.get_ref<Json::array_t&>().reserve(path.size());
  for (NodeIndex v : path)
    points.push_back(point_of(graph, v));
  return points;
}

inline Json build_route_json(const RoutingGraph& graph, const NodePath& path) {
  if (path.size() < 2)
    return short_route();

  const std::vector<PathEdge> edges = collect_path_edges(graph, path);
  const std::vector<double> bearings = collect_segment_bearings(edges, graph);
  // Edges and bearings share one index, and each range names the first and last edge of a step,
  // both inclusive.
  const std::vector<StepRange> ranges = split_step_ranges(edges, bearings);

  Json steps = Json::array();
  steps.get_ref<Json::array_t&>().reserve(ranges.size() + 1);
  double total_distance = 0.0;
  double total_duration = 0.0;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const auto [f, e] = ranges[k];
    const PathEdge& first = edges[f];

    Json coords = Json::array();
    // One point per edge plus the starting point: edges 3 to 5 give 5 - 3 + 2 = 4 points.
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
    // The first step has nothing before it, so it departs straight with equal bearings.
    double before = after;
    const char* type = "depart";
    const char* modifier = "straight";
    if (k > 0) {
      const PathEdge& prev_last = edges[ranges[k - 1].last];
      const PathEdge& prev_first = edges[ranges[k - 1].first];
      before = bearings[ranges[k - 1].last];
      const double a = turn_angle_deg(before, after);
      modifier = turn_modifier(a);
      // Only the change from outside to inside counts, so a step that follows another within the
      // roundabout is not announced as a new entry.
      const bool enters_roundabout = text_of(graph, first.junction_id) == "roundabout" &&
                                     text_of(graph, prev_last.junction_id) != "roundabout";
      // Compared with the first edge of the previous step, the one whose name and ref that step
      // shows. Unnamed roads never count as the same road.
      const bool same_road = name == text_of(graph, prev_first.name_id) &&
                             ref == text_of(graph, prev_first.ref_id) && !name.empty();
      if (enters_roundabout) {
        type = "roundabout";
      } else if (same_road) {
        // At 30 degrees a road that keeps its name gives "continue" and one that changes it gives
        // "turn"; at 10 degrees the change gives "new name".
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
  // The arrival step has no length, and repeats its point because a LineString needs at least two
  // positions.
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
  // The qualified name switches off argument-dependent lookup, so only this namespace's function
  // can be chosen.
  route["geometry"] = line_string(reference::path_coordinates(path, graph));
  route["legs"] = Json::array({std::move(leg)});
  route["weight"] = total_duration;
  route["weight_name"] = "duration";
  return route;
}

inline void prepare(Workspace& ws, const RoutingGraph& graph) {
  const std::size_t n = graph.node_count();
  if (ws.cost.size() == n && ws.pred.size() == n && ws.heap_pos.size() == n &&
      ws.cos_lat.size() == n)
    return;
  ws.cost = {};
  ws.pred = {};
  ws.heap_pos = {};
  // Emptied first because the loop below appends; old cosines left in place would shift every
  // node's value.
  ws.cos_lat = {};
  reserve_huge(ws.cost, n);
  ws.cost.assign(n, kUnreached);
  reserve_huge(ws.pred, n);
  ws.pred.assign(n, kNone);
  reserve_huge(ws.heap_pos, n);
  ws.heap_pos.assign(n, kNone);
  reserve_huge(ws.cos_lat, n);
  for (double lat : graph.lat)
    ws.cos_lat.push_back(std::cos(lat * kDegToRad));
  // Node numbers left from a graph of another size could lie outside the new tables.
  ws.touched.clear();
  ws.heap.clear();
}

// Returns nullopt when either node is out of range or the goal cannot be reached. The banned nodes
// are barred only as the first hop: with 7 banned, start to 7 is skipped but start to 3 to 7 is
// allowed.
inline std::optional<NodePath> astar_search(const RoutingGraph& graph, NodeIndex start,
                                            NodeIndex goal, const std::vector<NodeIndex>& banned,
                                            Workspace& ws) {
  const std::size_t n = graph.node_count();
  if (start >= n || goal >= n)
    return std::nullopt;
  prepare(ws, graph);
  std::vector<std::uint64_t>& cost = ws.cost;
  std::vector<NodeIndex>& pred = ws.pred;
  RouteQueue queue(ws.heap, ws.heap_pos);

  // heuristic_ms with the node's latitude cosine taken from the table: the same
  // formula on the same values, so the same estimate.
  const double goal_lat = graph.lat[goal], goal_lon = graph.lon[goal];
  const double goal_cos = ws.cos_lat[goal];
  auto heuristic = [&](NodeIndex v) {
    return distance_to_ms(haversine_with_cos_m(graph.lat[v], graph.lon[v], ws.cos_lat[v], goal_lat,
                                               goal_lon, goal_cos));
  };

  cost[start] = 0;
  ws.touched.push_back(start);
  queue.push_or_lower({heuristic(start), start});

  std::optional<NodePath> found;
  while (!queue.empty()) {
    const NodeIndex u = queue.pop().node;
    // The search ends when the goal is popped, not when it is first seen, since a cheaper way may
    // still be queued. The path is read here, before pred is reset below.
    if (u == goal) {
      found = path_to(start, goal, pred);
      break;
    }
    const std::uint64_t c = cost[u];
    const bool check_ban = u == start && !banned.empty();
    for (const GraphEdge& e : graph.out_edges(u)) {
      if (check_ban && std::find(banned.begin(), banned.end(), e.target) != banned.end())
        continue;
      const std::uint64_t t = saturating_add(c, e.time_ms);
      // Strictly lower, so the first of two equal ways is kept, and a saturated time never passes,
      // not even for an unreached node.
      if (!(t < cost[e.target]))
        continue;
      // Tested before the cost is overwritten, so a node is listed only on its first visit.
      if (cost[e.target] == kUnreached)
        ws.touched.push_back(e.target);
      cost[e.target] = t;
      pred[e.target] = u;
      queue.push_or_lower({saturating_add(t, heuristic(e.target)), e.target});
    }
  }

  // Leave the tables as prepare() made them, touching only what this search used.
  for (NodeIndex v : ws.touched) {
    cost[v] = kUnreached;
    pred[v] = kNone;
  }
  ws.touched.clear();
  // Stopping at the goal leaves entries behind, whose positions would mislead the next search.
  queue.clear();
  return found;
}

// The reply object as the command assembled it from the route object.
inline double number_member(const Json& object, const char* key) {
  // A member that is missing or not a number reads as 0.
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

inline Json reply_object(const RoutingGraph& graph, const NodePath& path) {
  Json route = reference::build_route_json(graph, path);
  Json reply = Json::object();
  auto geometry = route.find("geometry");
  reply["geometry"] = geometry != route.end() ? *geometry : Json(nullptr);
  reply["distance_m"] = number_member(route, "distance");
  reply["duration_s"] = number_member(route, "duration");
  auto legs = route.find("legs");
  reply["legs"] = legs != route.end() ? *legs : Json::array();
  // Moved last, because the members above are copied out of the route, which still carries its own
  // geometry and legs.
  reply["route"] = std::move(route);
  return reply;
}

}  // namespace qv::routing::reference
