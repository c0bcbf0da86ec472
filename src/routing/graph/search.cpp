#include "routing/graph/search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "routing/graph/geo.hpp"

namespace qv::routing {
namespace {

constexpr std::uint64_t kUnreached = std::numeric_limits<std::uint64_t>::max();
constexpr NodeIndex kNone = std::numeric_limits<NodeIndex>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? kUnreached : sum;
}

// Min-heap of (key, node) pairs ordered by key, then node. Four children per entry:
// shallower than a binary heap, and the pop order is fixed by the total order alone.
class RouteQueue {
 public:
  struct Entry {
    std::uint64_t key;
    NodeIndex node;
    bool operator<(const Entry& o) const { return key != o.key ? key < o.key : node < o.node; }
  };
  bool empty() const { return heap_.empty(); }
  void push(Entry e) {
    std::size_t i = heap_.size();
    heap_.push_back(e);
    while (i > 0) {
      const std::size_t parent = (i - 1) / 4;
      if (!(e < heap_[parent]))
        break;
      heap_[i] = heap_[parent];
      i = parent;
    }
    heap_[i] = e;
  }
  // route_queue_pop: the smallest entry. @pre !empty()
  Entry pop() {
    const Entry top = heap_.front();
    const Entry last = heap_.back();
    heap_.pop_back();
    const std::size_t n = heap_.size();
    if (n > 0) {
      std::size_t i = 0;
      for (;;) {
        const std::size_t first = 4 * i + 1;
        if (first >= n)
          break;
        std::size_t best = first;
        const std::size_t end = std::min(first + 4, n);
        for (std::size_t c = first + 1; c < end; ++c) {
          if (heap_[c] < heap_[best])
            best = c;
        }
        if (!(heap_[best] < last))
          break;
        heap_[i] = heap_[best];
        i = best;
      }
      heap_[i] = last;
    }
    return top;
  }

 private:
  std::vector<Entry> heap_;
};

}  // namespace

bool is_backward_edge(const RoutingGraph& graph, NodeIndex start, double reversed_heading,
                      double cone_deg, const GraphEdge& edge) {
  const double b = initial_bearing_deg(graph.lat[start], graph.lon[start], graph.lat[edge.target],
                                       graph.lon[edge.target]);
  return std::fabs(turn_angle_deg(b, reversed_heading)) <= cone_deg;
}

std::vector<NodeIndex> backward_first_hops(const RoutingGraph& graph, NodeIndex start,
                                           double heading_deg, double cone_deg) {
  std::vector<NodeIndex> banned;
  if (start >= graph.adjacency_size())
    return banned;
  double reversed = std::fmod(heading_deg + 180.0, 360.0);
  if (reversed < 0)
    reversed += 360.0;
  for (const GraphEdge& e : graph.out_edges(start)) {
    if (is_backward_edge(graph, start, reversed, cone_deg, e))
      banned.push_back(e.target);
  }
  return banned;
}

std::uint64_t heuristic_ms(const RoutingGraph& graph, NodeIndex node, NodeIndex goal) {
  const double d = haversine_m(graph.lat[node], graph.lon[node], graph.lat[goal], graph.lon[goal]);
  const double h = d / HEURISTIC_SPEED_MPS * 1000.0;
  if (!(h > 0))
    return 0;  // NaN and negatives
  if (h >= 18446744073709551616.0)
    return kUnreached;
  return static_cast<std::uint64_t>(h);
}

std::optional<NodePath> astar_search(const RoutingGraph& graph, NodeIndex start, NodeIndex goal,
                                     const std::vector<NodeIndex>& banned) {
  const std::size_t n = graph.node_count();
  if (start >= n || goal >= n)
    return std::nullopt;
  std::vector<std::uint64_t> cost(n, kUnreached);
  std::vector<NodeIndex> pred(n, kNone);
  RouteQueue queue;
  cost[start] = 0;
  queue.push({heuristic_ms(graph, start, goal), start});

  while (!queue.empty()) {
    const NodeIndex u = queue.pop().node;
    if (u == goal) {
      NodePath path;
      for (NodeIndex v = goal; v != start; v = pred[v])
        path.push_back(v);
      path.push_back(start);
      std::reverse(path.begin(), path.end());
      return path;
    }
    // Outdated entries are expanded again with the current cost, which changes
    // nothing: every relaxation below needs a strictly smaller cost.
    const std::uint64_t c = cost[u];
    const bool check_ban = u == start && !banned.empty();
    for (const GraphEdge& e : graph.out_edges(u)) {
      if (check_ban && std::find(banned.begin(), banned.end(), e.target) != banned.end())
        continue;
      const std::uint64_t t = saturating_add(c, e.time_ms);
      if (!(t < cost[e.target]))
        continue;
      cost[e.target] = t;
      pred[e.target] = u;
      queue.push({saturating_add(t, heuristic_ms(graph, e.target, goal)), e.target});
    }
  }
  return std::nullopt;
}

}  // namespace qv::routing
