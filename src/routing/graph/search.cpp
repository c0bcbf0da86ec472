#include "routing/graph/search.hpp"

#include <algorithm>
#include <cmath>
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

// A 4-ary min-heap of (key, node) ordered by key, then node: the search queue's
// entries outside its ring of buckets. A lower key for a node already queued is
// pushed as a new entry instead of moving the old one: moving entries would write
// each moved node's record, a cache miss per level. The older entries of a node carry
// higher keys than its newest, so they pop only after it; the search recognises and
// skips them, and its live entries pop in the order of a queue holding one entry per
// node.
class RouteQueue {
 public:
  explicit RouteQueue(std::vector<Entry>& heap) : heap_(heap) {}
  bool empty() const { return heap_.empty(); }
  const Entry& top() const { return heap_.front(); }
  void clear() { heap_.clear(); }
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

// The same order as a bucket queue. A search takes keys in nearly rising order, and
// the keys waiting at any time lie within about two edges' times of the smallest; so
// those within the ring's size above `base` wait in buckets by key modulo that size,
// one bucket per key, and a bit per bucket finds the next one with entries. Taking an
// entry raises `base` to its key. The rare others (a key beyond the ring, or one below
// `base` when an estimate overshoots) wait in the heap, and each take compares the
// two smallest.
class RingRouteQueue {
 public:
  using Ring = SearchWorkspace::Ring;
  static constexpr std::uint32_t kEnd = 0xFFFFFFFFu;
  static constexpr std::uint64_t kBucketMask = SearchWorkspace::kRingSize - 1;
  static constexpr std::size_t kWords = SearchWorkspace::kRingSize / 64;

  RingRouteQueue(Ring& ring, std::vector<Entry>& heap) : r_(ring), heap_(heap) {
    if (r_.first.empty()) {
      r_.first.assign(SearchWorkspace::kRingSize, kEnd);
      r_.filled.assign(kWords, 0);
    }
  }
  bool empty() const { return r_.size == 0 && heap_.empty(); }
  void push(std::uint64_t key, NodeIndex node) {
    if (key < r_.base || key - r_.base >= SearchWorkspace::kRingSize) {
      heap_.push(Entry{key, node});
      return;
    }
    std::uint32_t s = r_.free;
    if (s != kEnd) {
      r_.free = r_.slots[s].next;
    } else {
      s = static_cast<std::uint32_t>(r_.slots.size());
      r_.slots.emplace_back();
    }
    const std::size_t b = key & kBucketMask;
    r_.slots[s] = {node, r_.first[b]};
    r_.first[b] = s;
    r_.filled[b / 64] |= std::uint64_t{1} << (b % 64);
    ++r_.size;
  }
  // @pre !empty()
  NodeIndex top_node() { return least().node; }
  // route_queue_pop: removes and returns the smallest entry. @pre !empty()
  Entry pop() {
    const Entry e = least();
    if (in_ring_) {
      const std::size_t b = e.key & kBucketMask;
      std::uint32_t* link = &r_.first[b];
      while (r_.slots[*link].node != e.node)
        link = &r_.slots[*link].next;
      const std::uint32_t s = *link;
      *link = r_.slots[s].next;
      r_.slots[s].next = r_.free;
      r_.free = s;
      if (r_.first[b] == kEnd)
        r_.filled[b / 64] &= ~(std::uint64_t{1} << (b % 64));
      --r_.size;
    } else {
      heap_.pop();
    }
    r_.base = std::max(r_.base, e.key);
    return e;
  }
  // Leaves the tables empty for the next search, their storage kept.
  void clear() {
    for (std::size_t w = 0; w < kWords; ++w) {
      for (std::uint64_t m = r_.filled[w]; m != 0; m &= m - 1)
        r_.first[w * 64 + static_cast<std::size_t>(__builtin_ctzll(m))] = kEnd;
      r_.filled[w] = 0;
    }
    r_.slots.clear();
    r_.free = kEnd;
    r_.base = 0;
    r_.size = 0;
    heap_.clear();
  }

 private:
  // The smallest entry; in_ring_ tells where it waits. Moves `base` up to the first
  // bucket with entries: no bucketed key is below it.
  Entry least() {
    Entry best{0, kNone};
    in_ring_ = r_.size != 0;
    if (in_ring_) {
      const std::size_t from = r_.base & kBucketMask;
      std::size_t w = from / 64;
      std::uint64_t m = r_.filled[w] & (~std::uint64_t{0} << (from % 64));
      while (m == 0) {
        w = (w + 1) % kWords;
        m = r_.filled[w];
      }
      const std::size_t b = w * 64 + static_cast<std::size_t>(__builtin_ctzll(m));
      r_.base += (b - from) & kBucketMask;
      best.key = r_.base;
      for (std::uint32_t s = r_.first[b]; s != kEnd; s = r_.slots[s].next)
        best.node = std::min(best.node, r_.slots[s].node);
    }
    if (!heap_.empty() && (!in_ring_ || before(heap_.top(), best))) {
      best = heap_.top();
      in_ring_ = false;
    }
    return best;
  }

  Ring& r_;
  RouteQueue heap_;
  bool in_ring_ = false;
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
  RingRouteQueue(ring, heap).clear();
}

std::optional<NodePath> astar_search(const RoutingGraph& graph, NodeIndex start, NodeIndex goal,
                                     const std::vector<NodeIndex>& banned) {
  SearchWorkspace workspace;
  return astar_search(graph, start, goal, banned, workspace);
}

namespace {

std::optional<NodePath> run_astar(NodeIndex start, NodeIndex goal,
                                  const std::vector<NodeIndex>& banned, SearchWorkspace& ws,
                                  RingRouteQueue& queue) {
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
    queue.push(s.estimate, start);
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
    if (u == goal)
      return path_to(start, goal, state);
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
      queue.push(saturating_add(t, s.estimate), v);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<NodePath> astar_search(const RoutingGraph& graph, NodeIndex start, NodeIndex goal,
                                     const std::vector<NodeIndex>& banned, SearchWorkspace& ws) {
  const std::size_t n = graph.node_count();
  if (start >= n || goal >= n)
    return std::nullopt;
  ws.prepare(graph);
  RingRouteQueue queue(ws.ring, ws.heap);
  std::optional<NodePath> path = run_astar(start, goal, banned, ws, queue);
  queue.clear();  // the next search's number leaves every node outside its queue
  return path;
}

}  // namespace qv::routing
