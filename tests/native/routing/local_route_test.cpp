// The local route command on real graph files in a temporary home: the reply, the
// heading ban and its fallback, the one-graph cache and its poisoned state.
#include "routing/commands/local_route.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "app/dispatcher.hpp"
#include "fixtures.hpp"
#include "routing/commands/commands.hpp"
#include "routing/commands/graph_cache.hpp"
#include "routing/graph/graph_file.hpp"
#include "support/temp_home.hpp"

namespace qv::routing {
namespace {
namespace fs = std::filesystem;

// S(0) with a fast edge west to W(1) and a slower way round: S -> E(2) -> N(3) -> W.
// All edges run both ways.
RoutingGraph junction_graph() {
  RoutingGraph g;
  g.strings = {""};
  // Steps of 0.001 degrees put W due west of S, E due east and N due north; S has no edge to N.
  g.lat = {0.0, 0.0, 0.0, 0.001};
  g.lon = {0.0, -0.001, 0.001, 0.0};
  const std::uint32_t main = test::text_id(g, "Main");
  AdjacencyBuilder b(4);
  auto road = [&](NodeIndex u, NodeIndex v, std::uint32_t ms) {
    b.add(u, {v, ms, main, 0, 0, 0});
    b.add(v, {u, ms, main, 0, 0, 0});
  };
  // Each edge takes 10 s, so S -> W costs 10 s and the way round 30 s: the duration alone tells
  // which one was taken.
  road(0, 1, 10000);
  road(0, 2, 10000);
  road(2, 3, 10000);
  road(3, 1, 10000);
  std::move(b).finish_into(g);
  return g;
}

class LocalRoute : public ::testing::Test {
 protected:
  // Each test gets a new fixture, and so its own home and an empty, unpoisoned cache. The home is
  // declared first: it exists before test_app() runs and outlives app and cache.
  qv::test::TempHome home;
  AppContext app = test::test_app();
  GraphCacheCell cache;

  fs::path file(int route) { return std::get<fs::path>(routing_graph_path(app, route)); }
  void store(int route, const RoutingGraph& g) {
    auto image = std::get<std::vector<std::uint8_t>>(encode_routing_graph(g));
    // An ASSERT in a helper leaves only the helper: after a failed write the calling test runs on
    // without the graph.
    ASSERT_EQ(write_routing_graph_file(file(route), image), std::nullopt);
  }
  CommandResult call(const Json& args) {
    return compute_local_route(cache, app, ArgReader("compute_local_route", args));
  }
  CommandResult route(int number, Json heading = nullptr) {
    Json args = {{"routeNumber", number},
                 {"fromLat", 0.0},
                 {"fromLon", 0.0},
                 {"toLat", 0.0},
                 {"toLon", -0.001}};
    // The default heading is sent as an explicit null; a discarded value stands for leaving the
    // key out altogether.
    if (!heading.is_discarded())
      args["fromBearingDeg"] = heading;
    return call(args);
  }
  // One coordinate is written per path node: 2 means straight to W, 4 the way round, 0 a path that
  // stays on one node.
  static std::size_t points(const CommandResult& r) {
    return Json::parse(r.value().dump())["geometry"]["coordinates"].size();
  }
};

TEST_F(LocalRoute, ReplyShapeAndOrder) {
  store(1, junction_graph());
  const CommandResult r = route(1);
  ASSERT_TRUE(r.ok()) << r.error();
  const Json reply = Json::parse(r.value().dump());
  std::vector<std::string> keys;
  for (const auto& item : reply.items())
    keys.push_back(item.key());
  // This is not alphabetical order, so the check holds only if the writer and the parse both keep
  // the order of insertion.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"geometry", "distance_m", "duration_s", "legs", "route"}));
  EXPECT_EQ(reply["geometry"], reply["route"]["geometry"]);
  EXPECT_EQ(reply["legs"], reply["route"]["legs"]);
  EXPECT_EQ(reply["distance_m"], reply["route"]["distance"]);
  EXPECT_EQ(reply["duration_s"], 10.0);
  EXPECT_EQ(points(r), 2u);
}

TEST_F(LocalRoute, HeadingBansTheWayBackUnlessNothingElseRemains) {
  store(1, junction_graph());
  // No heading, null, or heading west: straight to W.
  EXPECT_EQ(points(route(1, Json::value_t::discarded)), 2u);
  EXPECT_EQ(points(route(1, nullptr)), 2u);
  // The ban looks along the reversed heading: 270 becomes 90, so the edge to E is banned and the
  // one to W stays open.
  EXPECT_EQ(points(route(1, 270.0)), 2u);
  // Heading east bans the edge west (within 60 degrees of 270): the way round.
  const CommandResult round = route(1, 90.0);
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(points(round), 4u);
  // Only the first hop is banned: W may still be entered from N, which gives 3 x 10 s.
  EXPECT_EQ(round.value()["duration_s"], 30.0);
  // A dead end whose one edge points back against the heading: searched again
  // without the ban, so the route begins by turning back.
  RoutingGraph dead_end;
  dead_end.strings = {""};
  dead_end.lat = {0.0, 0.0};
  dead_end.lon = {0.0, -0.001};
  set_adjacency(dead_end, {{{1, 5000, 0, 0, 0, 0}}, {{0, 5000, 0, 0, 0, 0}}});
  store(2, dead_end);
  const CommandResult back = route(2, 90.0);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value()["duration_s"], 5.0);
}

TEST_F(LocalRoute, SameNodeAndFailures) {
  store(1, junction_graph());
  // Both points lie 0.0001 degrees from S and at least 0.0009 from any other node, so both snap to
  // node 0.
  const CommandResult same = call({{"routeNumber", 1},
                                   {"fromLat", 0.0},
                                   {"fromLon", 0.0001},
                                   {"toLat", 0.0},
                                   {"toLon", -0.0001}});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.value()["distance_m"], 0.0);
  EXPECT_EQ(points(same), 0u);

  RoutingGraph empty;
  empty.strings = {""};
  store(2, empty);
  EXPECT_EQ(route(2).error(), "Graph has no nodes");

  RoutingGraph apart = junction_graph();
  // Four empty lists keep the nodes but drop the edges: snapping succeeds and the search is what
  // fails.
  set_adjacency(apart, std::vector<std::vector<GraphEdge>>(4));
  store(3, apart);
  EXPECT_EQ(route(3).error(), "No route found between the two points");

  EXPECT_EQ(route(4).error(), "Graph not found: No such file or directory (os error 2)");
  qv::test::write_file(file(5), "QVGRAPH1");
  EXPECT_EQ(route(5).error(),
            "Routing graph is from an older app version \xE2\x80\x94 please re-sync this route.");
}

TEST_F(LocalRoute, CacheHoldsOneGraphAndSurvivesFailedLoads) {
  store(1, junction_graph());
  ASSERT_TRUE(route(1).ok());
  fs::remove(file(1));
  EXPECT_TRUE(route(1).ok()) << "cached: the file is not read again";
  EXPECT_EQ(route(2).error(), "Graph not found: No such file or directory (os error 2)");
  // Unlike QVGRAPH1 above, this marker is accepted, and the load fails only because nothing
  // follows it.
  qv::test::write_file(file(3), "QVGRAPH2");
  EXPECT_EQ(route(3).error(), "Deserialize error: io error: unexpected end of file");
  EXPECT_TRUE(route(1).ok()) << "failed loads leave the cached graph";

  store(2, junction_graph());
  ASSERT_TRUE(route(2).ok());  // replaces route 1's graph
  // File 1 was removed above, so this error shows that loading graph 2 pushed graph 1 out of the
  // cache.
  EXPECT_EQ(route(1).error(), "Graph not found: No such file or directory (os error 2)");

  // The build command's swap makes a graph current without a file.
  ASSERT_TRUE(swap_in_graph(cache, 9, junction_graph()));
  EXPECT_TRUE(route(9).ok());
}

TEST_F(LocalRoute, ArgumentsAreReadBeforeTheLock) {
  try {
    // The exception destroys the guard while unwinding, and that leaves the cache poisoned; an
    // ordinary release does not.
    auto guard = cache.lock();
    throw std::runtime_error("fault inside the lock");
  } catch (const std::runtime_error&) {
  }
  // The argument error ends the call before the (poisoned) lock is looked at.
  EXPECT_THROW(call({{"routeNumber", 12.5}}), ArgumentError);
  // No file was stored for route 1: a lock error instead of "Graph not found" shows that the
  // poison is checked before loading.
  EXPECT_EQ(route(1).error(), "Lock error: poisoned lock: another task failed inside");
  EXPECT_FALSE(swap_in_graph(cache, 1, junction_graph()));
  EXPECT_FALSE(cache.lock().entry().has_value()) << "a poisoned swap leaves the entry alone";
}

// A body that throws while it holds the lock answers once and poisons the cache.
TEST_F(LocalRoute, ExceptionInsideTheLockPoisonsAndStillAnswersOnce) {
  Dispatcher dispatcher;
  // The body has no return statement, so the result type must be spelled out; it would be deduced
  // as void.
  dispatcher.add("faulty", {RunsOn::kTask, [this](const ArgReader&, AppContext&) -> CommandResult {
                              auto guard = cache.lock();
                              throw std::bad_alloc();
                            }});
  int replies = 0;
  std::string text;
  ASSERT_TRUE(dispatcher.dispatch("faulty", Json::object(), app, [&](CommandResult r) {
    ++replies;
    text = r.error();
  }));
  // Nothing waits here: the count relies on the reply having arrived before dispatch returned.
  EXPECT_EQ(replies, 1);
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(cache.lock().poisoned());
  EXPECT_EQ(route(1).error(), "Lock error: poisoned lock: another task failed inside");
}

TEST_F(LocalRoute, RegisteredCommands) {
  Dispatcher dispatcher;
  register_routing_commands(dispatcher);
  std::vector<std::string> replies;
  auto collect = [&](CommandResult r) { replies.push_back(r.ok() ? r.value().dump() : r.error()); };
  EXPECT_TRUE(dispatcher.dispatch("has_routing_graph", {{"routeNumber", 3}}, app, collect));
  store(3, junction_graph());
  EXPECT_TRUE(dispatcher.dispatch("has_routing_graph", {{"routeNumber", 3}}, app, collect));
  // A missing argument is no dispatch failure: the command is known, so dispatch returns true and
  // the error comes as the reply.
  EXPECT_TRUE(dispatcher.dispatch("has_routing_graph", Json::object(), app, collect));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], "false");
  EXPECT_EQ(replies[1], "true");
  EXPECT_NE(replies[2].find("routeNumber"), std::string::npos);
  EXPECT_TRUE(dispatcher.has("compute_local_route"));
}

}  // namespace
}  // namespace qv::routing
