// Snapping (the scan and the tree give the same answers), the first-hop ban at its
// boundaries, and the A* search's tie, ban and reachability rules.
#include "routing/graph/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <random>

#include "fixtures.hpp"
#include "routing/graph/geo.hpp"
#include "routing/graph/nearest_node.hpp"

namespace qv::routing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

RoutingGraph points(std::vector<double> lat, std::vector<double> lon) {
  RoutingGraph g;
  g.lat = std::move(lat);
  g.lon = std::move(lon);
  set_adjacency(g, std::vector<std::vector<GraphEdge>>(g.lat.size()));
  g.strings = {""};
  return g;
}

TEST(NearestNode, TiesNaNAndFallback) {
  // Nodes 1 and 3 lie at the same spot; node 0 is NaN and never wins.
  RoutingGraph g = points({kNaN, 10.0, 10.5, 10.0}, {5.0, 5.0, 5.0, 5.0});
  EXPECT_EQ(nearest_node(g, 10.01, 5.0), 1u);
  EXPECT_EQ(nearest_node(g, 10.4, 5.0), 2u);
  EXPECT_EQ(nearest_node(g, kNaN, 5.0), 0u);  // no distance is finite
  SnapIndex index(g);
  EXPECT_EQ(index.nearest(g, 10.01, 5.0), 1u);
  EXPECT_EQ(index.nearest(g, kNaN, 5.0), 0u);
  // Points far outside the area snap too: no distance limit.
  EXPECT_EQ(index.nearest(g, -80.0, 170.0), nearest_node(g, -80.0, 170.0));
}

TEST(NearestNode, TreeMatchesScan) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> lat(51.0, 51.1), lon(7.0, 7.2), any(-1.0, 1.0);
  RoutingGraph g;
  for (int i = 0; i < 10000; ++i) {
    // A coarse lattice gives many nodes at exactly equal distances from a query.
    if (i % 3 == 0) {
      g.lat.push_back(51.0 + 0.001 * (i % 97));
      g.lon.push_back(7.0 + 0.001 * (i % 89));
    } else {
      g.lat.push_back(lat(rng));
      g.lon.push_back(lon(rng));
    }
  }
  g.lat.insert(g.lat.end(), {95.0, kNaN, 51.05, std::numeric_limits<double>::infinity()});
  g.lon.insert(g.lon.end(), {7.1, 7.1, 1000.0, 7.1});
  set_adjacency(g, std::vector<std::vector<GraphEdge>>(g.lat.size()));
  SnapIndex index(g);
  for (int q = 0; q < 2000; ++q) {
    double qlat, qlon;
    switch (q % 4) {
      case 0:  // exactly on a node, often a duplicated one
        qlat = g.lat[static_cast<std::size_t>(q) % 10000];
        qlon = g.lon[static_cast<std::size_t>(q) % 10000];
        break;
      case 1:  // midway between lattice points
        qlat = 51.0005 + 0.001 * (q % 97);
        qlon = 7.0 + 0.001 * (q % 89);
        break;
      case 2:
        qlat = lat(rng);
        qlon = lon(rng);
        break;
      default:  // anywhere on earth, the poles and beyond the usual ranges included
        qlat = any(rng) * (q % 8 == 3 ? 91.0 : 90.0);
        qlon = any(rng) * (q % 16 == 7 ? 900.0 : 180.0);
    }
    ASSERT_EQ(index.nearest(g, qlat, qlon), nearest_node(g, qlat, qlon)) << qlat << "," << qlon;
  }
}

// Start at the origin with one edge due north (bearing exactly 0).
TEST(BackwardFirstHops, ReversedHeadingAndConeBoundary) {
  RoutingGraph g = points({0.0, 0.001, 0.0, -0.001}, {0.0, 0.0, 0.001, 0.0});
  set_adjacency(g, {{{1, 10, 0, 0, 0, 0}, {2, 10, 0, 0, 0, 0}, {3, 10, 0, 0, 0, 0}}, {}, {}, {}});
  ASSERT_EQ(initial_bearing_deg(0, 0, 0.001, 0), 0.0);
  using Hops = std::vector<NodeIndex>;
  // heading -> reversed: 180 -> 0, 540 -> 0, -90 -> 90, 0 -> 180
  EXPECT_EQ(backward_first_hops(g, 0, 180.0, 10.0), Hops{1});
  EXPECT_EQ(backward_first_hops(g, 0, 540.0, 10.0), Hops{1});
  EXPECT_EQ(backward_first_hops(g, 0, -90.0, 10.0), Hops{2});
  EXPECT_EQ(backward_first_hops(g, 0, 0.0, 10.0), Hops{3});
  // Reversed headings 60 and 300 lie exactly on the cone's edges around north.
  EXPECT_EQ(backward_first_hops(g, 0, 240.0, BACKWARD_CONE_DEG), (Hops{1, 2}));
  EXPECT_EQ(backward_first_hops(g, 0, 120.0, BACKWARD_CONE_DEG), Hops{1});
  EXPECT_EQ(backward_first_hops(g, 0, 240.000001, BACKWARD_CONE_DEG), Hops{2});
  EXPECT_EQ(backward_first_hops(g, 0, kNaN, BACKWARD_CONE_DEG), Hops{});
  EXPECT_EQ(backward_first_hops(g, 1, 0.0, BACKWARD_CONE_DEG), Hops{});  // no edges
  EXPECT_EQ(backward_first_hops(g, 9, 0.0, BACKWARD_CONE_DEG), Hops{});  // no such node
  EXPECT_EQ(turn_angle_deg(0.0, 180.0), 180.0);
  EXPECT_EQ(turn_angle_deg(180.0, 0.0), 180.0);
  EXPECT_EQ(turn_angle_deg(10.0, 350.0), -20.0);
}

// All nodes at one position make the heuristic 0, so keys are plain costs.
RoutingGraph same_spot(std::size_t n, const std::vector<std::vector<GraphEdge>>& lists) {
  RoutingGraph g = points(std::vector<double>(n, 1.0), std::vector<double>(n, 2.0));
  set_adjacency(g, lists);
  return g;
}

GraphEdge to(NodeIndex target, std::uint32_t ms) {
  return {target, ms, 0, 0, 0, 0};
}

TEST(AStar, PathRules) {
  using Path = NodePath;
  // Diamond 0 -> {2, 1} -> 3 with equal costs: entries of equal key pop by node, so 1
  // reaches 3 first and keeps it.
  RoutingGraph diamond = same_spot(4, {{to(2, 10), to(1, 10)}, {to(3, 10)}, {to(3, 10)}, {}});
  EXPECT_EQ(astar_search(diamond, 0, 3, {}), (Path{0, 1, 3}));
  EXPECT_EQ(astar_search(diamond, 2, 2, {}), (Path{2}));
  EXPECT_EQ(astar_search(diamond, 3, 0, {}), std::nullopt);  // unreachable
  EXPECT_EQ(astar_search(diamond, 0, 4, {}), std::nullopt);  // out of range
  // Banning both first hops leaves no way out.
  EXPECT_EQ(astar_search(diamond, 0, 3, {2, 1}), std::nullopt);
  // A banned first hop stays reachable the long way round.
  RoutingGraph detour = same_spot(4, {{to(1, 1), to(2, 5)}, {to(3, 1)}, {to(1, 5)}, {}});
  EXPECT_EQ(astar_search(detour, 0, 3, {}), (Path{0, 1, 3}));
  EXPECT_EQ(astar_search(detour, 0, 3, {1}), (Path{0, 2, 1, 3}));
  // A reused workspace after its search numbers ran over: what the search numbered
  // 1 left (node 2 at cost 0) is not taken for the new search numbered 1.
  RoutingGraph line = same_spot(4, {{to(1, 10)}, {to(2, 10)}, {to(3, 10)}, {}});
  SearchWorkspace ws;
  EXPECT_EQ(astar_search(line, 2, 3, {}, ws), (Path{2, 3}));
  ws.search_number = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(astar_search(line, 0, 3, {}, ws), (Path{0, 1, 2, 3}));
  // The faster path wins over the one with fewer edges.
  RoutingGraph faster = same_spot(3, {{to(2, 100), to(1, 10)}, {to(2, 10)}, {}});
  EXPECT_EQ(astar_search(faster, 0, 2, {}), (Path{0, 1, 2}));
}

// The textbook form of the search as the oracle: fresh tables and a lazy queue
// that may hold several entries per node, popped by (key, node).
std::optional<NodePath> lazy_astar(const RoutingGraph& g, NodeIndex start, NodeIndex goal,
                                   const std::vector<NodeIndex>& banned) {
  using Entry = std::pair<std::uint64_t, NodeIndex>;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto add = [](std::uint64_t a, std::uint64_t b) { return a + b < a ? kMax : a + b; };
  std::vector<std::uint64_t> cost(g.node_count(), kMax);
  std::vector<NodeIndex> pred(g.node_count(), 0);
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
  cost[start] = 0;
  queue.push({heuristic_ms(g, start, goal), start});
  while (!queue.empty()) {
    const NodeIndex u = queue.top().second;
    queue.pop();
    if (u == goal) {
      NodePath path{goal};
      while (path.back() != start)
        path.push_back(pred[path.back()]);
      return NodePath(path.rbegin(), path.rend());
    }
    for (const GraphEdge& e : g.out_edges(u)) {
      if (u == start && std::count(banned.begin(), banned.end(), e.target))
        continue;
      const std::uint64_t t = add(cost[u], e.time_ms);
      if (t >= cost[e.target])
        continue;
      cost[e.target] = t;
      pred[e.target] = u;
      queue.push({add(t, heuristic_ms(g, e.target, goal)), e.target});
    }
  }
  return std::nullopt;
}

// The search with its reused workspace against the oracle, on graphs whose fast
// edges make the heuristic overestimate (nodes are expanded again), with equal
// times everywhere for ties, with random first-hop bans, with edges of weeks, and with
// times in steps of half the queue's ring on one spot, so that equal keys wait both
// in its buckets and beyond them.
TEST(AStar, MatchesTheLazyQueueSearch) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 6; ++round) {
    RoutingGraph g;
    const std::size_t n = 3000;
    std::uniform_real_distribution<double> lat(48.0, 48.05), lon(15.0, 15.07);
    for (std::size_t i = 0; i < n; ++i) {
      // The last round puts the nodes on three spots: equal keys everywhere.
      g.lat.push_back(round == 3   ? 48.0 + 0.01 * static_cast<double>(i % 3)
                      : round == 5 ? 48.0
                                   : lat(rng));
      g.lon.push_back(round == 3 || round == 5 ? 15.0 : lon(rng));
    }
    AdjacencyBuilder b(n);
    std::uniform_int_distribution<NodeIndex> node(0, n - 1);
    std::uniform_int_distribution<std::uint32_t> time(0, round % 2 ? 3 : 40000);
    for (std::size_t i = 0; i < 4 * n; ++i) {
      const NodeIndex u = node(rng);
      const NodeIndex v = i % 3 ? static_cast<NodeIndex>((u + 1 + rng() % 5) % n) : node(rng);
      std::uint32_t ms = round == 3 ? 1000 : time(rng);
      if (round == 4 && rng() % 8 == 0)
        ms = 3'000'000'000u + static_cast<std::uint32_t>(rng() % 1'000'000'000u);
      if (round == 5)
        ms = SearchWorkspace::kRingSize / 2 * static_cast<std::uint32_t>(rng() % 4);
      b.add(u, {v, ms, 0, 0, 0, 0});
    }
    std::move(b).finish_into(g);
    SearchWorkspace ws;
    for (int q = 0; q < 300; ++q) {
      const NodeIndex s = node(rng), t = node(rng);
      std::vector<NodeIndex> banned;
      if (q % 3 == 0) {
        for (const GraphEdge& e : g.out_edges(s)) {
          if (rng() % 2)
            banned.push_back(e.target);
        }
      }
      ASSERT_EQ(astar_search(g, s, t, banned, ws), lazy_astar(g, s, t, banned))
          << "round " << round << " query " << q;
    }
  }
}

TEST(AStar, Heuristic) {
  RoutingGraph g = points({0.0, 0.0, kNaN}, {0.0, 1.0, 0.0});
  const double d = haversine_m(0.0, 0.0, 0.0, 1.0);
  EXPECT_EQ(heuristic_ms(g, 0, 1), static_cast<std::uint64_t>(d / 29.06 * 1000.0));
  EXPECT_EQ(heuristic_ms(g, 1, 1), 0u);
  EXPECT_EQ(heuristic_ms(g, 2, 1), 0u);  // NaN
}

}  // namespace
}  // namespace qv::routing
