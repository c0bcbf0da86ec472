#include "routing/commands/graph_cache.hpp"

namespace qv::routing {

GraphCacheCell GRAPH_CACHE;

bool swap_in_graph(GraphCacheCell& cell, std::int32_t route_number, RoutingGraph graph) {
  auto guard = cell.lock();
  if (guard.poisoned())
    return false;
  // Assigning releases the previous graph while the lock is held.
  guard.entry() = GraphCache{route_number, std::move(graph)};
  return true;
}

}  // namespace qv::routing
