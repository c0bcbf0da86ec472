#pragma once
// The one decoded graph kept in memory between route requests, behind a mutex that
// can be poisoned: a holder that leaves the locked section by an exception marks it
// poisoned for the rest of the process. Route requests then fail with "Lock error: {}"
// and graph builds skip their swap.
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "routing/graph/graph.hpp"

namespace qv::routing {

class SnapIndex;
struct RouteWorkspace;

struct GraphCache {
  GraphCache() = default;
  GraphCache(std::int32_t route, RoutingGraph routing_graph)
      : route_number(route), graph(std::move(routing_graph)) {}

  std::int32_t route_number = 0;  // the route whose graph is held
  RoutingGraph graph;
  // The snapping index of `graph`, made by the first route request that needs it.
  std::shared_ptr<const SnapIndex> snap;
  // The search tables and reply lists reused by the route requests on `graph`,
  // made with `snap`.
  std::shared_ptr<RouteWorkspace> search;
};

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

class GraphCacheCell {
 public:
  // Holds the lock for its lifetime. Destroyed while an exception unwinds the
  // stack, it poisons the cell before the lock is released.
  class Guard {
   public:
    explicit Guard(GraphCacheCell& cell)
        : cell_(cell), lock_(cell.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_)
        cell_.poisoned_ = true;
    }
    bool poisoned() const noexcept { return cell_.poisoned_; }
    // The cached entry. @pre !poisoned()
    std::optional<GraphCache>& entry() noexcept { return cell_.entry_; }

   private:
    GraphCacheCell& cell_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

  // Blocks until the lock is free.
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  std::optional<GraphCache> entry_;
};

// The process-wide cache shared by "compute_local_route" and "build_routing_graph".
extern GraphCacheCell GRAPH_CACHE;

// The build command's swap: under the lock, replaces the entry (whatever route it
// held) with the new graph, releasing the old one. When the lock is poisoned the
// entry is left alone, the graph is discarded and false is returned.
bool swap_in_graph(GraphCacheCell& cell, std::int32_t route_number, RoutingGraph graph);
inline bool swap_in_graph(std::int32_t route_number, RoutingGraph graph) {
  return swap_in_graph(GRAPH_CACHE, route_number, std::move(graph));
}

}  // namespace qv::routing
