// Graph construction: speeds, travel times, edge directions and order, the text table.

#include "routing/graph/build_graph.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "routing/graph/geo.hpp"

namespace qv::routing {
namespace {

// Builds a way from OSM node ids, not graph indices. Name, ref, junction and speed limit keep
// their defaults, and a test sets just those it is about.
WayRecord road(std::vector<std::int64_t> nodes, Oneway oneway = Oneway::Both,
               std::string highway = "residential") {
  WayRecord w;
  w.nodes = std::move(nodes);
  w.highway = std::move(highway);
  w.oneway = oneway;
  return w;
}

// The ids 1 to 4 become the graph indices 0 to 3, so the expected arcs below are one lower than
// the ids in the ways.
std::vector<OsmNode> line_of_nodes() {
  // A, B, C, D about 111 m apart along a meridian.
  return {{1, 50.000, 8.0}, {2, 50.001, 8.0}, {3, 50.002, 8.0}, {4, 50.003, 8.0}};
}

// Lists the arcs by source index and, within one source, in stored order. Comparing the result
// therefore checks the order inside each adjacency list, not just which arcs exist.
std::vector<std::pair<NodeIndex, NodeIndex>> arcs(const RoutingGraph& g) {
  std::vector<std::pair<NodeIndex, NodeIndex>> out;
  for (NodeIndex v = 0; v < g.adjacency_size(); ++v)
    for (const GraphEdge& e : g.out_edges(v))
      out.emplace_back(v, e.target);
  return out;
}

// The table is in mph and the function answers in metres per second: residential is 25 * 0.44704 =
// 11.176. Classes without a speed of their own get 25, among them secondary_link, the empty text
// and "Motorway", since the match is case-sensitive.
TEST(BuildGraph, DefaultSpeedsByClass) {
  const std::pair<const char*, double> table[] = {
      {"motorway", 65},       {"motorway_link", 45}, {"trunk", 55},     {"trunk_link", 40},
      {"primary", 45},        {"primary_link", 30},  {"secondary", 35}, {"tertiary", 30},
      {"tertiary_link", 20},  {"living_street", 15}, {"service", 15},   {"residential", 25},
      {"secondary_link", 25}, {"unclassified", 25},  {"Motorway", 25},  {"", 25},
  };
  for (auto [highway, mph] : table)
    EXPECT_DOUBLE_EQ(default_speed_mps(highway), mph * 0.44704) << highway;
}

// Takes metres and metres per second: 100 m at 10 m/s is 10000 ms. Results that do not fit are
// clamped, because a plain cast of an out-of-range double is undefined: infinity becomes the
// largest value, negative values and NaN become 0.
TEST(BuildGraph, TravelTimeLimits) {
  EXPECT_EQ(travel_time_ms(100, 10), 10000u);
  EXPECT_EQ(travel_time_ms(100, 0), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(travel_time_ms(100, -5), 0u);
  EXPECT_EQ(travel_time_ms(0, 0), 0u);  // NaN
  EXPECT_EQ(travel_time_ms(100, NAN), 0u);
  EXPECT_EQ(travel_time_ms(100, INFINITY), 0u);
  EXPECT_EQ(travel_time_ms(0.0123, 10), 1u);  // truncated toward zero
}

// Each segment of a two-way road adds the arc along the way and then the arc back, before the next
// segment is handled. Reverse keeps just the arcs back.
TEST(BuildGraph, EdgesByDirectionInCreationOrder) {
  auto nodes = line_of_nodes();
  RoutingGraph both = build_graph(nodes, {road({1, 2, 3, 4})});
  // B's list holds the edge back to A before the edge on to C.
  EXPECT_EQ(arcs(both), (std::vector<std::pair<NodeIndex, NodeIndex>>{
                            {0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 3}, {3, 2}}));
  RoutingGraph fwd = build_graph(nodes, {road({1, 2, 3, 4}, Oneway::Forward)});
  EXPECT_EQ(arcs(fwd), (std::vector<std::pair<NodeIndex, NodeIndex>>{{0, 1}, {1, 2}, {2, 3}}));
  RoutingGraph rev = build_graph(nodes, {road({1, 2, 3, 4}, Oneway::Reverse)});
  EXPECT_EQ(arcs(rev), (std::vector<std::pair<NodeIndex, NodeIndex>>{{1, 0}, {2, 1}, {3, 2}}));

  // Travel time of one edge: distance over the class speed, whole milliseconds.
  double d = haversine_m(50.000, 8.0, 50.001, 8.0);
  // 11.176 m/s is the residential 25 mph, so about 111 m takes a little under 10 s. The cast drops
  // the fraction just as the code under test does.
  EXPECT_EQ(fwd.out_edges(0)[0].time_ms, static_cast<std::uint32_t>(d / 11.176 * 1000));
}

TEST(BuildGraph, GapsRepeatsAndSpeedLimits) {
  std::vector<OsmNode> nodes = line_of_nodes();
  nodes.push_back({2, 60.0, 9.0});  // a repeated id: the later node wins
  // Id 99 has no node, so the segments 1-99 and 99-3 vanish and only 3-4 remains. The gap is not
  // bridged by an arc from 1 to 3.
  WayRecord gap = road({1, 99, 3, 4}, Oneway::Forward);
  WayRecord limited = road({3, 4}, Oneway::Forward, "motorway");
  // A tagged limit takes the place of the class speed: 30 mph here, not the 65 of a motorway.
  limited.maxspeed_mph = 30;
  WayRecord stopped = road({3, 4}, Oneway::Forward);
  // A limit of 0 is not treated as a missing one. The arc stays in the graph with the largest
  // possible time.
  stopped.maxspeed_mph = 0;
  // A two-way segment from a node to itself gives two arcs 0 to 0, each of zero length and zero
  // time.
  WayRecord looped = road({1, 1});
  RoutingGraph g = build_graph(nodes, {gap, limited, stopped, looped, road({2, 3})});

  ASSERT_EQ(g.node_count(), 5u);
  EXPECT_EQ(arcs(g), (std::vector<std::pair<NodeIndex, NodeIndex>>{
                         {0, 0}, {0, 0}, {2, 3}, {2, 3}, {2, 3}, {2, 4}, {4, 2}}));
  // The arcs leaving C follow the order of the ways: gap, limited, stopped, then the way back to
  // the node with id 2, which now has index 4.
  auto from_c = g.out_edges(2);
  double cd = haversine_m(50.002, 8.0, 50.003, 8.0);
  EXPECT_EQ(from_c[0].time_ms, static_cast<std::uint32_t>(cd / 11.176 * 1000));
  EXPECT_EQ(from_c[1].time_ms, static_cast<std::uint32_t>(cd / (30 * 0.44704) * 1000));
  EXPECT_EQ(from_c[2].time_ms, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(g.out_edges(0)[0].time_ms, 0u);
  EXPECT_TRUE(g.out_edges(1).empty());  // the earlier node with id 2 is not connected
}

TEST(BuildGraph, SharedTextTableInFirstSeenOrder) {
  // This way has no nodes and so no edges, yet its texts still enter the table and take the first
  // ids.
  WayRecord a = road({}, Oneway::Both, "primary");
  a.name = "B 3";
  a.junction = "roundabout";
  WayRecord b = road({1, 2}, Oneway::Both, "primary");
  b.name = "Main";
  b.ref = "B 3";  // same text as a's name: same id
  WayRecord c = road({1, 2});
  c.name = "main";
  RoutingGraph g = build_graph(line_of_nodes(), {a, b, c});
  // The empty text holds id 0, and the others are numbered as they first appear, name before
  // highway before junction. "Main" and "main" stay apart because texts are compared exactly.
  EXPECT_EQ(g.strings, (std::vector<std::string>{"", "B 3", "primary", "roundabout", "Main", "main",
                                                 "residential"}));
  // The first arc from node 0 belongs to way b, as a has no arcs and c comes later. Its missing
  // junction points at id 0, the empty text.
  const GraphEdge& e = g.out_edges(0)[0];
  EXPECT_EQ(e.name_id, 4u);
  EXPECT_EQ(e.ref_id, 1u);
  EXPECT_EQ(e.highway_id, 2u);
  EXPECT_EQ(e.junction_id, 0u);

  RoutingGraph empty = build_graph({}, {});
  EXPECT_EQ(empty.node_count(), 0u);
  EXPECT_EQ(empty.edge_count(), 0u);
  // Even a graph without roads keeps the empty text, so id 0 can be looked up.
  EXPECT_EQ(empty.strings, std::vector<std::string>{""});
}

}  // namespace
}  // namespace qv::routing
