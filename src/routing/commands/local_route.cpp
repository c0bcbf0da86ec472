#include "routing/commands/local_route.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "routing/commands/local_route_reply.hpp"
#include "routing/graph/graph_file.hpp"
#include "routing/graph/nearest_node.hpp"
#include "routing/graph/route_json.hpp"
#include "routing/graph/search.hpp"

namespace qv::routing {
namespace {

// Fills the cache with the route's graph unless it already holds it. A failure
// leaves the cache as it was.
std::optional<std::string> load_into(std::optional<GraphCache>& entry, const AppContext& app,
                                     std::int32_t route_number) {
  if (entry && entry->route_number == route_number)
    return std::nullopt;
  if (entry) {
    // The snapping index and the search tables are remade from the graph when next
    // needed; let them go before another graph is read, so that the two graphs'
    // tables are never held at once.
    entry->snap.reset();
    entry->search.reset();
  }
  auto path = routing_graph_path(app, route_number);
  if (auto* text = std::get_if<std::string>(&path))
    return *text;
  auto decoded = load_routing_graph(std::get<std::filesystem::path>(path));
  if (auto* text = std::get_if<std::string>(&decoded))
    return *text;
  entry = GraphCache{route_number, std::move(std::get<RoutingGraph>(decoded))};
  return std::nullopt;
}

// A number member read as f64; 0 when absent or not a number.
double number_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

CommandResult compute_local_route(GraphCacheCell& cache, const AppContext& app,
                                  const ArgReader& args) {
  const std::int32_t route_number = args.i32("routeNumber");
  const double from_lat = args.f64("fromLat");
  const double from_lon = args.f64("fromLon");
  const double to_lat = args.f64("toLat");
  const double to_lon = args.f64("toLon");
  const std::optional<double> heading = args.optional_f64("fromBearingDeg");

  // Held through loading, snapping, both searches and the route, which is written
  // as the reply's text straight from the graph, so route requests run one at a
  // time and a build's swap waits for a running search. An exception in here
  // poisons the cache as the guard unwinds.
  auto guard = cache.lock();
  if (guard.poisoned())
    return CommandError{std::string("Lock error: ") + kPoisonedLockText};
  std::optional<GraphCache>& entry = guard.entry();
  if (auto failure = load_into(entry, app, route_number))
    return CommandError{*failure};
  const RoutingGraph& graph = entry->graph;
  if (graph.lat.empty())
    return CommandError{"Graph has no nodes"};
  if (!entry->snap) {
    entry->snap = std::make_shared<const SnapIndex>(graph);
    entry->search = std::make_shared<RouteWorkspace>();
  }
  RouteWorkspace& workspace = *entry->search;

  const NodeIndex start = entry->snap->nearest(graph, from_lat, from_lon);
  const NodeIndex goal = entry->snap->nearest(graph, to_lat, to_lon);
  std::vector<NodeIndex> banned;
  if (heading && std::isfinite(*heading)) {
    banned = backward_first_hops(graph, start, *heading, BACKWARD_CONE_DEG);
  }
  std::optional<NodePath> path = astar_search(graph, start, goal, banned, workspace.search);
  if (!path && !banned.empty())
    path = astar_search(graph, start, goal, {}, workspace.search);
  if (!path)
    return CommandError{"No route found between the two points"};
  JsonText reply;
  write_local_route_reply(reply.text, graph, *path, workspace.reply);
  return reply;
}

LocalRouteResult local_route_result_of(Json route) {
  LocalRouteResult result;
  auto geometry = route.find("geometry");
  result.geometry = geometry != route.end() ? *geometry : Json(nullptr);
  result.distance_m = number_member(route, "distance");
  result.duration_s = number_member(route, "duration");
  auto legs = route.find("legs");
  result.legs = legs != route.end() ? *legs : Json::array();
  result.route = std::move(route);
  return result;
}

Json local_route_result_to_json(LocalRouteResult&& result) {
  Json reply = Json::object();
  reply["geometry"] = std::move(result.geometry);
  reply["distance_m"] = result.distance_m;
  reply["duration_s"] = result.duration_s;
  reply["legs"] = std::move(result.legs);
  reply["route"] = std::move(result.route);
  return reply;
}

}  // namespace qv::routing
