#include "routing/graph/search.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "routing/graph/geo.hpp"
#include "routing/graph/huge_pages.hpp"

namespace qv::routing {
namespace {

constexpr std::uint64_t kUnreached = std::numeric_limits<std::uint64_t>::max();
constexpr NodeIndex kNone = std::numeric_limits<NodeIndex>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? kUnreached : sum;
}

// The travel-time estimate of a great-circle distance: truncated, saturated.
std::uint64_t distance_to_ms(double d) {
  const double h = d / HEURISTIC_SPEED_MPS * 1000.0;
  if (!(h > 0))
    return 0;  // NaN and negatives
  if (h >= 18446744073709551616.0)
    return kUnreached;
  return static_cast<std::uint64_t>(h);
}

using Entry = SearchWorkspace::Entry;
using NodeState = SearchWorkspace::NodeState;

bool before(const Entry& a, const Entry& b) {
  return a.key != b.key ? a.key < b.key : a.node < b.node;
}

// The search queue: a 4-ary min-heap of (key, node) ordered by key, then node.
// A lower key for a node already queued is pushed as a new entry instead of moving
// the old one: moving entries would write each moved node's record, a cache miss
// per level. The older entries of a node carry higher keys than its newest, so they
// pop only after it; the search recognises and skips them, and its live entries
// pop in the order of a queue holding one entry per node.
class RouteQueue {
 public:
  explicit RouteQueue(std::vector<Entry>& heap) : heap_(heap) {}
  bool empty() const { return heap_.empty(); }
  NodeIndex top_node() const { return heap_.front().node; }
  bool push(std::uint64_t key, NodeIndex node) {
    push(Entry{key, node});
    return true;
  }
  void push(Entry e) {
    std::size_t i = heap_.size();
    heap_.push_back(e);
    Entry* const h = heap_.data();
    while (i > 0) {
      const std::size_t parent = (i - 1) / 4;
      if (!before(e, h[parent]))
        break;
      h[i] = h[parent];
      i = parent;
    }
    h[i] = e;
  }
  // route_queue_pop: removes and returns the smallest entry. @pre !empty()
  Entry pop() {
    const Entry top = heap_.front();
    const Entry last = heap_.back();
    heap_.pop_back();
    const std::size_t n = heap_.size();
    if (n == 0)
      return top;
    Entry* const h = heap_.data();
    std::size_t i = 0;
    for (;;) {
      const std::size_t first = 4 * i + 1;
      if (first >= n)
        break;
      std::size_t best = first;
      const std::size_t end = std::min(first + 4, n);
      for (std::size_t c = first + 1; c < end; ++c) {
        if (before(h[c], h[best]))
          best = c;
      }
      if (!before(h[best], last))
        break;
      h[i] = h[best];
      i = best;
    }
    h[i] = last;
    return top;
  }

 private:
  std::vector<Entry>& heap_;
};

// The same order for keys that fit in 32 bits (travel times under 49 days, every real
// route), as a radix heap: key and node packed into one integer, so one compare orders
// by key, then node, and the entries wait in buckets by the highest bit in which they
// differ from the last smallest. A search mostly takes entries no smaller than the
// last one taken; those cost a few appends each instead of a walk through a heap. An
// entry below the last one taken (an estimate that overshoots) waits in a small heap
// of its own, which holds the smallest while it is not empty. A key that does not fit
// is refused; the search then runs again on the general queue.
class RadixRouteQueue {
 public:
  explicit RadixRouteQueue(SearchWorkspace::RadixTables& t) : t_(t) {}
  bool empty() const { return t_.size == 0; }
  bool push(std::uint64_t key, NodeIndex node) {
    if (key > 0xFFFFFFFFu)
      return false;
    const std::uint64_t e = key << 32 | node;
    ++t_.size;
    if (e < t_.last) {
      t_.below.push_back(e);
      std::push_heap(t_.below.begin(), t_.below.end(), std::greater<>());
    } else {
      add(e);
    }
    return true;
  }
  // @pre !empty()
  NodeIndex top_node() {
    settle();
    return static_cast<NodeIndex>(t_.below.empty() ? t_.buckets[0].back() : t_.below.front());
  }
  // @pre !empty()
  Entry pop() {
    settle();
    --t_.size;
    std::uint64_t e;
    if (!t_.below.empty()) {
      std::pop_heap(t_.below.begin(), t_.below.end(), std::greater<>());
      e = t_.below.back();
      t_.below.pop_back();
    } else {
      e = t_.buckets[0].back();
      t_.buckets[0].pop_back();
      if (t_.buckets[0].empty())
        t_.filled &= ~std::uint64_t{1};
    }
    return {e >> 32, static_cast<NodeIndex>(e)};
  }
  // Leaves the tables empty for the next search, their storage kept.
  void clear() {
    for (std::vector<std::uint64_t>& b : t_.buckets)
      b.clear();
    t_.below.clear();
    t_.last = 0;
    t_.size = 0;
    t_.filled = 0;
    t_.filled_top = false;
  }

 private:
  std::size_t bucket_of(std::uint64_t e) const {
    return e == t_.last ? 0 : 64 - static_cast<std::size_t>(__builtin_clzll(e ^ t_.last));
  }
  // Brings the smallest bucketed entry into bucket 0 when neither bucket 0 nor the
  // heap below holds the smallest: the first bucket with entries holds it, and its
  // other entries move to buckets below it.
  void settle() {
    if (!t_.below.empty() || (t_.filled & 1))
      return;
    const std::size_t i = t_.filled ? static_cast<std::size_t>(__builtin_ctzll(t_.filled)) : 64;
    std::vector<std::uint64_t>& from = t_.buckets[i];
    if (i == 64)
      t_.filled_top = false;
    else
      t_.filled &= ~(std::uint64_t{1} << i);
    t_.last = *std::min_element(from.begin(), from.end());
    for (const std::uint64_t e : from)
      add(e);
    from.clear();
  }
  void add(std::uint64_t e) {
    const std::size_t b = bucket_of(e);
    t_.buckets[b].push_back(e);
    if (b == 64)
      t_.filled_top = true;
    else
      t_.filled |= std::uint64_t{1} << b;
  }

  SearchWorkspace::RadixTables& t_;
};

NodePath path_to(NodeIndex start, NodeIndex goal, const NodeState* state) {
  NodePath path;
  for (NodeIndex v = goal; v != start; v = state[v].pred)
    path.push_back(v);
  path.push_back(start);
  std::reverse(path.begin(), path.end());
  return path;
}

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
  return distance_to_ms(
      haversine_m(graph.lat[node], graph.lon[node], graph.lat[goal], graph.lon[goal]));
}

void SearchWorkspace::prepare(const RoutingGraph& graph) {
  const std::size_t n = graph.node_count();
  if (state.size() == n + 1 && arcs.size() == graph.edge_count())
    return;
  state = {};
  arcs = {};
  reserve_huge(state, n + 1);
  for (std::size_t v = 0; v < n; ++v) {
    state.push_back({kUnreached, kNone, 0, graph.lat[v], graph.lon[v],
                     std::cos(graph.lat[v] * kDegToRad), graph.first_edge[v], 0});
  }
  state.push_back({kUnreached, kNone, 0, 0, 0, 1, graph.first_edge[n], 0});
  reserve_huge(arcs, graph.edge_count());
  for (const GraphEdge& e : graph.edges)
    arcs.push_back({e.target, e.time_ms});
  search_number = 0;
  RadixRouteQueue(radix).clear();
  heap.clear();
}

std::optional<NodePath> astar_search(const RoutingGraph& graph, NodeIndex start, NodeIndex goal,
                                     const std::vector<NodeIndex>& banned) {
  SearchWorkspace workspace;
  return astar_search(graph, start, goal, banned, workspace);
}

namespace {

enum class SearchEnd { found, unreachable, key_too_large };

// One A* run on `queue`; the path lands in `found`. Ends early when the queue refuses
// a key, before anything of the run is returned.
template <class Queue>
SearchEnd run_astar(NodeIndex start, NodeIndex goal, const std::vector<NodeIndex>& banned,
                    SearchWorkspace& ws, Queue&& queue, NodePath& found) {
  NodeState* const state = ws.state.data();
  const SearchWorkspace::Arc* const arcs = ws.arcs.data();
  if (++ws.search_number == 0) {  // after 2^32 searches: numbers start again
    for (NodeState& s : ws.state)
      s.search = 0;
    ws.search_number = 1;
  }
  const std::uint32_t number = ws.search_number;
  // heuristic_ms with the node's latitude cosine taken from the table: the same
  // formula on the same values, so the same estimate.
  const NodeState goal_place = state[goal];
  auto heuristic = [&](const NodeState& p) {
    return distance_to_ms(haversine_with_cos_m(p.lat, p.lon, p.cos_lat, goal_place.lat,
                                               goal_place.lon, goal_place.cos_lat));
  };
  // A node's cost and predecessor as this search first sees them, and its estimate,
  // which depends only on the node and the goal: taken once per node and search.
  auto visit = [&](NodeIndex v) -> NodeState& {
    NodeState& s = state[v];
    if (s.search != number) {
      s.search = number;
      s.cost = kUnreached;
      s.pred = kNone;
      s.estimate = static_cast<std::uint32_t>(heuristic(s));
      __builtin_prefetch(arcs + s.first_arc);  // read when v is expanded
    }
    return s;
  };

  {
    NodeState& s = visit(start);
    s.cost = 0;
    if (!queue.push(s.estimate, start))
      return SearchEnd::key_too_large;
  }

  while (!queue.empty()) {
    const Entry top = queue.pop();
    const NodeIndex u = top.node;
    // The next entry is likely the next to pop: its record is then read at once.
    if (!queue.empty())
      __builtin_prefetch(&state[queue.top_node()]);
    const std::uint64_t c = state[u].cost;
    // An entry whose key is not the node's latest was outdated by a lower one.
    if (top.key != saturating_add(c, state[u].estimate))
      continue;
    if (u == goal) {
      found = path_to(start, goal, state);
      return SearchEnd::found;
    }
    const bool check_ban = u == start && !banned.empty();
    const SearchWorkspace::Arc* const begin = arcs + state[u].first_arc;
    const SearchWorkspace::Arc* const end = arcs + state[u + 1].first_arc;
    // Ask for every target's lines at once: their misses then overlap instead of
    // coming one after another between the queue updates.
    for (const SearchWorkspace::Arc* arc = begin; arc != end; ++arc)
      __builtin_prefetch(&state[arc->target], 1);
    for (const SearchWorkspace::Arc* arc = begin; arc != end; ++arc) {
      const NodeIndex v = arc->target;
      if (check_ban && std::find(banned.begin(), banned.end(), v) != banned.end())
        continue;
      const std::uint64_t t = saturating_add(c, arc->time_ms);
      NodeState& s = visit(v);
      if (!(t < s.cost))
        continue;
      s.cost = t;
      s.pred = u;
      if (!queue.push(saturating_add(t, s.estimate), v))
        return SearchEnd::key_too_large;
    }
  }
  return SearchEnd::unreachable;
}

}  // namespace

std::optional<NodePath> astar_search(const RoutingGraph& graph, NodeIndex start, NodeIndex goal,
                                     const std::vector<NodeIndex>& banned, SearchWorkspace& ws) {
  const std::size_t n = graph.node_count();
  if (start >= n || goal >= n)
    return std::nullopt;
  ws.prepare(graph);
  NodePath path;
  RadixRouteQueue radix(ws.radix);
  SearchEnd end = run_astar(start, goal, banned, ws, radix, path);
  radix.clear();  // the next search's number leaves every node outside its queue
  if (end == SearchEnd::key_too_large) {
    end = run_astar(start, goal, banned, ws, RouteQueue(ws.heap), path);
    ws.heap.clear();
  }
  if (end != SearchEnd::found)
    return std::nullopt;
  return path;
}

}  // namespace qv::routing
