#include "routing/commands/local_route.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app/error_text.hpp"
#include "routing/graph/graph_file.hpp"
#include "routing/graph/nearest_node.hpp"
#include "routing/graph/route_json.hpp"
#include "routing/graph/search.hpp"

namespace qv::routing {
namespace {

// The whole file, or the errno of the failing step.
int read_whole_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0)
    out.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t buffer[1 << 16];
  for (;;) {
    // Straight into the reserved room while it lasts; through the buffer after that.
    const std::size_t room = out.capacity() - out.size();
    ssize_t n;
    if (room > 0) {
      const std::size_t at = out.size();
      out.resize(out.capacity());
      n = ::read(fd, out.data() + at, room);
      out.resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
    } else {
      n = ::read(fd, buffer, sizeof buffer);
      if (n > 0)
        out.insert(out.end(), buffer, buffer + n);
    }
    if (n < 0) {
      if (errno == EINTR)
        continue;
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0)
      break;
  }
  ::close(fd);
  return 0;
}

// Fills the cache with the route's graph unless it already holds it. A failure
// leaves the cache as it was.
std::optional<std::string> load_into(std::optional<GraphCache>& entry, const AppContext& app,
                                     std::int32_t route_number) {
  if (entry && entry->route_number == route_number)
    return std::nullopt;
  auto path = routing_graph_path(app, route_number);
  if (auto* text = std::get_if<std::string>(&path))
    return *text;
  std::variant<RoutingGraph, std::string> decoded;
  {
    std::vector<std::uint8_t> bytes;
    if (int err = read_whole_file(std::get<std::filesystem::path>(path), bytes); err != 0) {
      return "Graph not found: " + os_error(err);
    }
    decoded = decode_routing_graph(bytes);
  }  // the file's bytes are released before the graph is stored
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

  Json route;
  {
    // Held through loading, snapping, both searches and the route object, so route
    // requests run one at a time and a build's swap waits for a running search. An
    // exception in here poisons the cache as the guard unwinds.
    auto guard = cache.lock();
    if (guard.poisoned())
      return CommandError{std::string("Lock error: ") + kPoisonedLockText};
    std::optional<GraphCache>& entry = guard.entry();
    if (auto failure = load_into(entry, app, route_number))
      return CommandError{*failure};
    const RoutingGraph& graph = entry->graph;
    if (graph.lat.empty())
      return CommandError{"Graph has no nodes"};
    if (!entry->snap)
      entry->snap = std::make_shared<const SnapIndex>(graph);

    const NodeIndex start = entry->snap->nearest(graph, from_lat, from_lon);
    const NodeIndex goal = entry->snap->nearest(graph, to_lat, to_lon);
    std::vector<NodeIndex> banned;
    if (heading && std::isfinite(*heading)) {
      banned = backward_first_hops(graph, start, *heading, BACKWARD_CONE_DEG);
    }
    std::optional<NodePath> path = astar_search(graph, start, goal, banned);
    if (!path && !banned.empty())
      path = astar_search(graph, start, goal, {});
    if (!path)
      return CommandError{"No route found between the two points"};
    route = build_route_json(graph, *path);
  }

  // LocalRouteResult, members in reply order.
  Json reply = Json::object();
  auto geometry = route.find("geometry");
  reply["geometry"] = geometry != route.end() ? *geometry : Json(nullptr);
  reply["distance_m"] = number_member(route, "distance");
  reply["duration_s"] = number_member(route, "duration");
  auto legs = route.find("legs");
  reply["legs"] = legs != route.end() ? *legs : Json::array();
  reply["route"] = std::move(route);
  return reply;
}

}  // namespace qv::routing
