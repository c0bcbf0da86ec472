// The route object: short paths, step splitting, maneuver types and modifiers, the
// arrival step, edge choice, rounding, and the byte order of every object's keys.
#include "routing/graph/route_json.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace qv::routing {
namespace {
using test::Leg;

// A path along walked legs; leg i's edge carries names[i], refs[i], junctions[i].
struct Road {
  // Leg i runs from node i to node i + 1. The text lists may be shorter than legs: a leg beyond a
  // list's end gets the empty text.
  std::vector<Leg> legs;
  std::vector<std::string> names, refs, junctions;
};

struct Built {
  RoutingGraph graph;
  NodePath path;
};

// Walks the legs from (0, 0), which gives one node more than there are legs, links each node to
// the next one only, and lays the path through all nodes in order.
Built build(const Road& road) {
  Built b;
  RoutingGraph& g = b.graph;
  g.strings = {""};
  test::walk(g, 0.0, 0.0, road.legs);
  std::vector<std::vector<GraphEdge>> lists(g.lat.size());
  for (std::size_t i = 0; i < road.legs.size(); ++i) {
    auto text = [&](const std::vector<std::string>& list) {
      return test::text_id(g, i < list.size() ? list[i] : std::string());
    };
    // Leg i takes i + 1 seconds, so a duration tells which legs it covers: three legs make 1 + 2 +
    // 3 = 6 s.
    lists[i].push_back({static_cast<NodeIndex>(i + 1), static_cast<std::uint32_t>(1000 * (i + 1)),
                        text(road.names), text(road.refs), 0, text(road.junctions)});
  }
  set_adjacency(g, lists);
  for (std::size_t v = 0; v < g.lat.size(); ++v)
    b.path.push_back(static_cast<NodeIndex>(v));
  return b;
}

// The route as a page reads it: parsed from its text, keeping the written order.
Json route_of(const Road& road) {
  Built b = build(road);
  return Json::parse(build_route_json(b.graph, b.path).dump());
}

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items())
    out.push_back(item.key());
  return out;
}

TEST(RouteJson, ShortPaths) {
  Built b = build({{{0, 100}}, {}, {}, {}});
  // A single node has no segment and gives the same object as no node at all: zero totals, empty
  // legs, and neither of the weight keys that a longer path has.
  for (const NodePath& path : {NodePath{}, NodePath{1}}) {
    const Json route = Json::parse(build_route_json(b.graph, path).dump());
    EXPECT_EQ(keys(route), (std::vector<std::string>{"distance", "duration", "geometry", "legs"}));
    EXPECT_EQ(route["distance"], 0.0);
    EXPECT_EQ(route["duration"], 0.0);
    EXPECT_EQ(route["geometry"], Json::parse(R"({"coordinates":[],"type":"LineString"})"));
    EXPECT_EQ(route["legs"], Json::array());
  }
}

TEST(RouteJson, TwoNodesAndKeyOrder) {
  const Json route = route_of({{{30, 100}}, {"Ring"}, {"B1"}, {}});
  EXPECT_EQ(keys(route), (std::vector<std::string>{"distance", "duration", "geometry", "legs",
                                                   "weight", "weight_name"}));
  const Json& leg = route["legs"][0];
  EXPECT_EQ(keys(leg),
            (std::vector<std::string>{"distance", "duration", "steps", "summary", "weight"}));
  ASSERT_EQ(leg["steps"].size(), 2u);
  const Json& depart = leg["steps"][0];
  const Json& arrive = leg["steps"][1];
  EXPECT_EQ(keys(depart),
            (std::vector<std::string>{"distance", "duration", "geometry", "intersections",
                                      "maneuver", "mode", "name", "ref", "weight"}));
  EXPECT_EQ(keys(depart["maneuver"]), (std::vector<std::string>{"bearing_after", "bearing_before",
                                                                "location", "modifier", "type"}));
  EXPECT_EQ(depart["maneuver"]["type"], "depart");
  EXPECT_EQ(depart["maneuver"]["modifier"], "straight");
  EXPECT_EQ(depart["maneuver"]["bearing_after"], 30.0);
  // A departure has no segment before it, so bearing_before repeats the bearing of the first
  // segment.
  EXPECT_EQ(depart["maneuver"]["bearing_before"], 30.0);
  EXPECT_EQ(depart["geometry"]["coordinates"].size(), 2u);
  EXPECT_EQ(depart["duration"], 1.0);
  // The nodes are placed by bearing and length and the distance is measured back from their
  // coordinates, so it is compared with a tolerance.
  EXPECT_NEAR(depart["distance"].get<double>(), 100.0, 0.01);
  EXPECT_EQ(depart["name"], "Ring");
  EXPECT_EQ(depart["ref"], "B1");
  EXPECT_EQ(depart["mode"], "driving");
  EXPECT_EQ(depart["intersections"], Json::array());
  EXPECT_EQ(arrive["maneuver"]["type"], "arrive");
  EXPECT_EQ(arrive["maneuver"]["bearing_after"], 30.0);
  EXPECT_EQ(arrive["distance"], 0.0);
  EXPECT_EQ(arrive["weight"], 0.0);
  // The arrival step's line is the end point written twice, so it still has two points.
  EXPECT_EQ(arrive["geometry"]["coordinates"][0], route["geometry"]["coordinates"][1]);
  EXPECT_EQ(arrive["geometry"]["coordinates"][1], route["geometry"]["coordinates"][1]);
  EXPECT_EQ(arrive["maneuver"]["location"], route["geometry"]["coordinates"][1]);
  EXPECT_EQ(arrive["name"], "Ring");
  EXPECT_EQ(route["weight"], route["duration"]);
  EXPECT_EQ(leg["duration"], route["duration"]);
  EXPECT_EQ(leg["summary"], "");
  EXPECT_EQ(route["weight_name"], "duration");
}

TEST(RouteJson, StraightRoadIsOneStep) {
  // Neighbouring legs turn by 0 and 5 degrees and keep their texts, so nothing splits the road;
  // the second step is the arrival.
  const Json route = route_of({{{90, 100}, {90, 100}, {95, 100}}, {"A", "A", "A"}, {}, {}});
  const Json& steps = route["legs"][0]["steps"];
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["distance"], route["distance"]);
  EXPECT_EQ(steps[0]["duration"], 6.0);
  EXPECT_EQ(steps[0]["geometry"]["coordinates"].size(), 4u);
  EXPECT_EQ(route["geometry"]["coordinates"].size(), 4u);
}

TEST(RouteJson, SplitRule) {
  auto edges = [](std::vector<std::uint32_t> names, std::vector<std::uint32_t> junctions) {
    std::vector<PathEdge> out(names.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].name_id = names[i];
      out[i].junction_id = junctions[i];
    }
    return out;
  };
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  // Both ends of a range are edge indices and both are included: {1, 2} is edges 1 and 2. The
  // bearings in b go one to an edge.
  auto ranges = [](const std::vector<PathEdge>& e, const std::vector<double>& b) {
    Ranges out;
    for (const StepRange& r : split_step_ranges(e, b))
      out.emplace_back(r.first, r.last);
    return out;
  };
  const auto plain = edges({1, 1, 1}, {0, 0, 0});
  // A turn of exactly 25 degrees already splits; the next edge turns by 0 and stays in the step.
  EXPECT_EQ(ranges(plain, {0.0, 25.0, 25.0}), (Ranges{{0, 0}, {1, 2}}));
  // Each bearing is compared with the one before it, not with the step's first: two turns of 24.9
  // add up to 49.8 and still make one step.
  EXPECT_EQ(ranges(plain, {0.0, 24.9, 49.8}), (Ranges{{0, 2}}));
  // Through north, 350 to 15 is a turn of 25 and 15 to 350 one of -25: the limit counts to either
  // side.
  EXPECT_EQ(ranges(plain, {350.0, 15.0, 350.0}), (Ranges{{0, 0}, {1, 1}, {2, 2}}));
  // An undefined bearing gives a NaN turn, which never reaches the limit, so neither neighbour of
  // edge 1 is split off.
  EXPECT_EQ(ranges(plain, {0.0, std::nan(""), 0.0}), (Ranges{{0, 2}}));
  EXPECT_EQ(ranges(edges({1, 2, 2}, {0, 0, 0}), {0, 0, 0}), (Ranges{{0, 0}, {1, 2}}));
  EXPECT_EQ(ranges(edges({1, 1, 1}, {0, 0, 3}), {0, 0, 0}), (Ranges{{0, 1}, {2, 2}}));
  // A changed ref splits by itself, with names, junctions and bearings all equal.
  auto refs = plain;
  refs[2].ref_id = 4;
  EXPECT_EQ(ranges(refs, {0, 0, 0}), (Ranges{{0, 1}, {2, 2}}));
}

TEST(RouteJson, ModifierThresholds) {
  // Each limit belongs to the stronger turn: 15 is already slight, 45 a full turn, 135 sharp and
  // 165 a U-turn, which names no side.
  const std::pair<double, const char*> cases[] = {
      {0, "straight"},      {14.9, "straight"},     {-14.9, "straight"},  {15, "slight right"},
      {-15, "slight left"}, {44.9, "slight right"}, {45, "right"},        {-45, "left"},
      {134.9, "right"},     {135, "sharp right"},   {-135, "sharp left"}, {164.9, "sharp right"},
      {165, "uturn"},       {-165, "uturn"},        {180, "uturn"},
  };
  for (auto [angle, modifier] : cases)
    EXPECT_STREQ(turn_modifier(angle), modifier) << angle;
}

// The second step's maneuver for two legs turning by `turn` degrees.
Json second_maneuver(double turn, std::vector<std::string> names,
                     std::vector<std::string> junctions = {}) {
  // The first leg runs due north, so `turn` is also the second leg's bearing. The legs must split
  // at node 1; otherwise steps[1] would be the arrival step.
  const Json route =
      route_of({{{0, 100}, {turn, 100}}, std::move(names), {}, std::move(junctions)});
  return route["legs"][0]["steps"][1]["maneuver"];
}

// Entering a roundabout outranks the other types, whatever the angle or name. Elsewhere a kept
// name gives "continue" at 30 and 40 degrees but "turn" at 50, and without a kept name 5 and 10
// degrees give "new name" and 20 gives "turn".
TEST(RouteJson, ManeuverTypes) {
  struct Case {
    double turn;
    std::vector<std::string> names, junctions;
    const char* type;
    const char* modifier;
  } cases[] = {
      {30, {"A", "A"}, {}, "continue", "slight right"},
      {-50, {"A", "A"}, {}, "turn", "left"},
      {5, {"A", "B"}, {}, "new name", "straight"},
      {20, {"A", "B"}, {}, "turn", "slight right"},
      {10, {"", ""}, {"", "bridge"}, "new name", "straight"},  // the same-road rule needs a name
      {100, {"", ""}, {"", "bridge"}, "turn", "right"},
      {-30, {"A", "A"}, {"", "roundabout"}, "roundabout", "slight left"},
      {3, {"A", "B"}, {"x", "roundabout"}, "roundabout", "straight"},
      {40, {"A", "A"}, {"roundabout", "roundabout"}, "continue", "slight right"},  // inside it
      {170, {"A", "A"}, {}, "turn", "uturn"},
  };
  for (const Case& c : cases) {
    const Json m = second_maneuver(c.turn, c.names, c.junctions);
    EXPECT_EQ(m["type"], c.type) << c.turn;
    EXPECT_EQ(m["modifier"], c.modifier) << c.turn;
    EXPECT_EQ(m["bearing_before"], 0.0);
    // Bearings are written as whole degrees without a sign, so -50 reads 310 and an exact
    // comparison holds.
    EXPECT_EQ(m["bearing_after"], c.turn < 0 ? 360 + c.turn : c.turn);
  }
}

TEST(RouteJson, BearingRoundingAndZeroLengthSegment) {
  const Json north_west = route_of({{{359.7, 100}}, {}, {}, {}});
  // The rounded value is not wrapped again: 359.7 becomes 360, not 0.
  EXPECT_EQ(north_west["legs"][0]["steps"][0]["maneuver"]["bearing_after"], 360.0);
  const Json north_east = route_of({{{0.4, 100}}, {}, {}, {}});
  EXPECT_EQ(north_east["legs"][0]["steps"][0]["maneuver"]["bearing_after"], 0.0);
  // Both nodes lie on one spot; the segment still makes a step, with bearing 0.
  const Json standing = route_of({{{0, 0}}, {}, {}, {}});
  EXPECT_EQ(standing["distance"], 0.0);
  EXPECT_EQ(standing["legs"][0]["steps"][0]["maneuver"]["bearing_after"], 0.0);
}

TEST(RouteJson, FirstEdgeToTheNextNodeSetsTimeAndTexts) {
  Built b = build({{{0, 100}}, {"A"}, {}, {}});
  RoutingGraph& g = b.graph;
  const std::uint32_t slow = test::text_id(g, "Slow");
  // Both edges lead to node 1 and the path names only nodes, so list order decides, not time: the
  // 9 s edge counts although the other needs 1 s.
  set_adjacency(g, {{{1, 9000, slow, 0, 0, 0}, {1, 1000, 1, 0, 0, 0}}, {}});
  Json route = Json::parse(build_route_json(g, b.path).dump());
  EXPECT_EQ(route["duration"], 9.0);
  EXPECT_EQ(route["legs"][0]["steps"][0]["name"], "Slow");
  // Consecutive nodes without an edge still make a segment, with no time and no texts.
  set_adjacency(g, {{}, {}});
  route = Json::parse(build_route_json(g, b.path).dump());
  EXPECT_EQ(route["duration"], 0.0);
  EXPECT_EQ(route["legs"][0]["steps"][0]["name"], "");
  // The distance comes from the coordinates, not from an edge, so the 100 m remain.
  EXPECT_GT(route["distance"].get<double>(), 99.0);
}

}  // namespace
}  // namespace qv::routing
