#pragma once
// The fastest path by stored travel time between two nodes: A* with a straight-line
// heuristic, and the first hops a truck's heading bans at the start.
#include <cstdint>
#include <optional>
#include <vector>

#include "routing/graph/graph.hpp"

namespace qv::routing {

inline constexpr double HEURISTIC_SPEED_MPS = 29.06;  // divisor of the heuristic
inline constexpr double BACKWARD_CONE_DEG = 60.0;     // cone around the reversed heading

// Node indices from start (first) to goal (last); one node when they coincide.
using NodePath = std::vector<NodeIndex>;

// Whether the edge from `start` leads back within `cone_deg` of `reversed_heading`
// (both bounds inclusive; a NaN difference is never banned).
bool is_backward_edge(const RoutingGraph& graph, NodeIndex start, double reversed_heading,
                      double cone_deg, const GraphEdge& edge);

// Targets of the start node's edges that point back against `heading_deg`, one
// per banned edge in adjacency order; empty when start has no adjacency entry.
std::vector<NodeIndex> backward_first_hops(const RoutingGraph& graph, NodeIndex start,
                                           double heading_deg, double cone_deg);

// Straight-line travel time to the goal at HEURISTIC_SPEED_MPS, whole milliseconds,
// truncated and saturated.
std::uint64_t heuristic_ms(const RoutingGraph& graph, NodeIndex node, NodeIndex goal);

// Tables that the searches on one graph reuse, laid out for the scan: one record per
// node with all a search reads and writes of it, the edges' targets and times apart
// from their texts (a third of the bytes of the graph's edges), and the queues. Made
// once; a search leaves them as the next one needs them, without a reset. Not for
// two searches at once: the graph cache keeps one beside its graph and uses it under
// its lock. A workspace serves the one graph it was first prepared for.
class SearchWorkspace {
 public:
  struct Entry {
    std::uint64_t key;
    NodeIndex node;
  };
  struct Arc {
    NodeIndex target;
    std::uint32_t time_ms;
  };
  // Everything a search reads and writes of one node, together: what relaxing an
  // edge to it reads and writes, the position and latitude cosine the heuristic
  // reads when it is reached, and where its edges start in arcs (they end where the
  // next node's start), read when it is expanded. Cost, predecessor and estimate
  // hold only when `search` is the number of the running search: the
  // tables need no reset between searches.
  struct NodeState {
    std::uint64_t cost;      // cheapest time from the start so far; u64 max: unreached
    NodeIndex pred;          // where that time came from; u32 max: none
    std::uint32_t estimate;  // heuristic_ms to the goal: never above 6.9e8 (half the globe)
    double lat, lon, cos_lat;
    std::uint32_t first_arc;
    std::uint32_t search;
  };
  // Prepares the tables for `graph` unless they are prepared already.
  void prepare(const RoutingGraph& graph);

  std::vector<NodeState> state;     // one per node, then one that only ends the last edge range
  std::uint32_t search_number = 0;  // of the latest search; 0 before the first
  std::vector<Arc> arcs;            // graph.edges' targets and times, in the same order
  // The queue: keys within kRingSize of `base` (at or above it) in a ring of buckets
  // by key modulo the ring's size, each bucket a list of nodes in `slots`; every other
  // entry in `heap`.
  static constexpr std::uint32_t kRingSize = 1u << 14;  // ms: above most edges' times
  struct Ring {
    struct Slot {
      NodeIndex node;
      std::uint32_t next;  // in its bucket or on the free list; u32 max: the end
    };
    std::vector<std::uint32_t> first;   // per bucket: its first slot, u32 max if empty
    std::vector<std::uint64_t> filled;  // bit per bucket: it holds entries
    std::vector<Slot> slots;
    std::uint32_t free = 0xFFFFFFFFu;
    std::uint64_t base = 0;  // no bucketed key is below it
    std::size_t size = 0;    // entries in the buckets
  };
  Ring ring;
  std::vector<Entry> heap;
};

// A* over time_ms with saturating u64 costs. The queue yields the smallest key and,
// among equal keys, the smallest node; edges from the start node whose target is on
// `banned` are skipped. A node whose cost falls is queued again under its lower key;
// its older entries pop after that one and are skipped, so the nodes expanded, their
// order and the path found are those of a queue that lowers a node's key in place.
// None when start or goal is out of range or the goal cannot be reached.
// @pre graph is well-formed
std::optional<NodePath> astar_search(const RoutingGraph& graph, NodeIndex start, NodeIndex goal,
                                     const std::vector<NodeIndex>& banned);
std::optional<NodePath> astar_search(const RoutingGraph& graph, NodeIndex start, NodeIndex goal,
                                     const std::vector<NodeIndex>& banned,
                                     SearchWorkspace& workspace);

}  // namespace qv::routing
