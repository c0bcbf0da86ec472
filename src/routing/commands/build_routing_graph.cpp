#include "routing/commands/build_routing_graph.hpp"

#include <utility>

#include "routing/graph/build_graph.hpp"
#include "routing/graph/graph_file.hpp"

namespace qv::routing {

OverpassFetchOptions fetch_options_from(const Settings& settings) {
  OverpassFetchOptions options;
  options.endpoints = settings.overpass_endpoints;
  options.timeout = settings.overpass_timeout;
  options.max_body_bytes = settings.overpass_max_body_bytes;
  return options;
}

CommandResult build_routing_graph(GraphCacheCell& cache, const AppContext& app,
                                  const ArgReader& args) {
  const std::int32_t route_number = args.i32("routeNumber");
  const double south = args.f64("south");
  const double west = args.f64("west");
  const double north = args.f64("north");
  const double east = args.f64("east");

  FetchResult fetched = fetch_overpass(south, west, north, east, fetch_options_from(app.settings));
  if (auto* failure = std::get_if<std::string>(&fetched))
    return CommandError{std::move(*failure)};

  RoutingGraph graph;
  {
    RoadRecords records = std::move(std::get<RoadRecords>(fetched));
    graph = build_graph(records.nodes, records.ways);
  }  // the records are released before the file image is made
  // An empty reply (a box over water, a wrong box) would otherwise replace a good
  // graph with one that can answer no route.
  if (graph.node_count() == 0)
    return CommandError{kNoDrivableRoadsText};

  auto encoded = encode_routing_graph(graph);
  if (auto* failure = std::get_if<std::string>(&encoded))
    return CommandError{std::move(*failure)};
  auto& bytes = std::get<std::vector<std::uint8_t>>(encoded);

  auto path = routing_graph_path(app, route_number);
  if (auto* failure = std::get_if<std::string>(&path))
    return CommandError{std::move(*failure)};
  if (auto failure = write_routing_graph_file(std::get<std::filesystem::path>(path), bytes))
    return CommandError{"Write error: " + *failure};

  Json reply = Json::object();
  reply["nodes"] = static_cast<std::uint64_t>(graph.node_count());
  reply["edges"] = static_cast<std::uint64_t>(graph.edge_count());
  reply["file_bytes"] = static_cast<std::uint64_t>(bytes.size());
  std::vector<std::uint8_t>().swap(bytes);
  // A poisoned cache skips the swap; the file is written and the build still succeeds.
  swap_in_graph(cache, route_number, std::move(graph));
  return reply;
}

}  // namespace qv::routing
