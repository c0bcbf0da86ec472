// "build_routing_graph" in process: the real extracts served over loopback, the file
// written, the cache swapped, and an empty reply refused without touching either.

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "loopback_server.hpp"
#include "real_extracts.hpp"
#include "routing/commands/build_routing_graph.hpp"
#include "routing/graph/graph_file.hpp"
#include "support/temp_home.hpp"

namespace qv::routing {
namespace {

using qv::test::Extract;
using qv::test::LoopbackServer;

// Each test starts with its own temporary home, its own server and an empty cache, so route
// numbers in one test cannot meet files or graphs left by another. The server is declared before
// the constructor body runs, which matters because its address is needed there.
struct BuildFixture : ::testing::Test {
  qv::test::TempHome home;
  LoopbackServer server;
  AppContext app;
  GraphCacheCell cache;

  BuildFixture() {
    app.identifier = "com.quorvanel.routing-osm-test";
    // The loopback server is the only endpoint, and its port is known only at run time, so the
    // address has to be put together here.
    app.settings.overpass_endpoints = {server.url("/api/interpreter")};
  }

  // Runs the command body through run_body, so that success and failure both come back as a
  // CommandResult that a test can inspect. The lambda works on the fixture's own cache, which
  // cached() reads afterwards.
  CommandResult build(std::int32_t route, const Extract& box) {
    Json args = {{"routeNumber", route},
                 {"south", box.south},
                 {"west", box.west},
                 {"north", box.north},
                 {"east", box.east}};
    return run_body(
        [this](const ArgReader& reader, AppContext& context) {
          return build_routing_graph(cache, context, reader);
        },
        "build_routing_graph", args, app);
  }
  // The file name is the route number in decimal, sign included: route -7 gives "-7.bin". This has
  // to agree with where the command writes, or the checks look at the wrong file.
  std::filesystem::path graph_file(std::int32_t route) {
    return home.app_dir(app.identifier) / "routing-graphs" / (std::to_string(route) + ".bin");
  }
  // Takes the lock, copies out the route number and node count, and lets the lock go on return. A
  // test therefore compares plain values and holds nothing when it calls build() next. An empty
  // cache gives nullopt.
  std::optional<std::pair<std::int32_t, std::size_t>> cached() {
    auto guard = cache.lock();
    if (!guard.entry())
      return std::nullopt;
    return std::make_pair(guard.entry()->route_number, guard.entry()->graph.node_count());
  }
};

// Both extracts are built under route 12, so the second pass also shows that a new build replaces
// the file and the cache entry of the first.
TEST_F(BuildFixture, BuildsTheRealExtracts) {
  for (const Extract& e : {qv::test::kMonaco, qv::test::kKrems}) {
    server.script({LoopbackServer::json(qv::test::extract_reply(e))});
    CommandResult r = build(12, e);
    ASSERT_TRUE(r.ok()) << r.error();
    // The dumped text is compared as a whole, which pins the order of the keys as well as the
    // three numbers.
    EXPECT_EQ(r.value().dump(), "{\"nodes\":" + std::to_string(e.nodes) +
                                    ",\"edges\":" + std::to_string(e.edges) +
                                    ",\"file_bytes\":" + std::to_string(e.file_bytes) + "}");
    EXPECT_EQ(std::filesystem::file_size(graph_file(12)), e.file_bytes) << e.name;
    EXPECT_EQ(cached(), std::make_pair(std::int32_t{12}, std::size_t(e.nodes))) << e.name;
  }
  // The request carried the box as the query prints it.
  EXPECT_NE(server.requests().back().body.find("%2848.3874372%2C15.599556%2C48.4141629%2C15."
                                               "6711388%29"),
            std::string::npos);
}

TEST_F(BuildFixture, EmptyReplyLeavesFileAndCacheAlone) {
  server.script({LoopbackServer::json(qv::test::extract_reply(qv::test::kMonaco))});
  ASSERT_TRUE(build(-7, qv::test::kMonaco).ok());
  std::string before = qv::test::read_file(graph_file(-7));

  // The new script replaces the old one and its last handler repeats, so this reply also answers
  // the build for route 8 below.
  server.script({LoopbackServer::json(R"({"version":0.6,"elements":[]})")});
  // Uses the same route number as the good build, so that an overwritten file or a replaced entry
  // would show in the two checks that follow.
  CommandResult r = build(-7, qv::test::kMonaco);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No drivable roads in this area");
  EXPECT_EQ(qv::test::read_file(graph_file(-7)), before);
  EXPECT_EQ(cached(), std::make_pair(std::int32_t{-7}, std::size_t{3050}));

  // No file at all for a route whose first build finds no roads.
  EXPECT_FALSE(build(8, qv::test::kMonaco).ok());
  EXPECT_FALSE(std::filesystem::exists(graph_file(8)));
}

TEST_F(BuildFixture, WriteErrorKeepsTheCachedGraph) {
  server.script({LoopbackServer::json(qv::test::extract_reply(qv::test::kKrems))});
  ASSERT_TRUE(build(9, qv::test::kKrems).ok());
  // A folder where the file should go: the write fails even for root.
  std::filesystem::create_directories(graph_file(10) / "occupied");
  // The server repeats the good reply, so the download and the graph succeed and the write is the
  // step that fails.
  CommandResult r = build(10, qv::test::kKrems);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 is a prefix test. What follows the prefix is left open and is only
  // printed on failure.
  EXPECT_EQ(r.error().rfind("Write error: ", 0), 0u) << r.error();
  // Route 9 still being cached shows that a failed write does not swap the new graph in.
  EXPECT_EQ(cached(), std::make_pair(std::int32_t{9}, std::size_t{2683}));
}

TEST_F(BuildFixture, PoisonedCacheStillWritesTheFile) {
  try {
    auto guard = cache.lock();
    // The throw unwinds through the guard while it holds the lock, which is what marks the cell as
    // poisoned.
    throw std::runtime_error("a holder fails inside");
  } catch (const std::runtime_error&) {
  }
  server.script({LoopbackServer::json(qv::test::extract_reply(qv::test::kKrems))});
  CommandResult r = build(11, qv::test::kKrems);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()["nodes"], 2683);
  EXPECT_EQ(std::filesystem::file_size(graph_file(11)), qv::test::kKrems.file_bytes);
  // The build reports success and writes its file but does not clear the mark.
  EXPECT_TRUE(cache.lock().poisoned());
}

TEST_F(BuildFixture, ArgumentErrorSendsNothing) {
  // The box is valid and only the route number is not a whole number, so the error has to name
  // routeNumber. build() cannot be used here because its int32 parameter would drop the fraction.
  Json args = {{"routeNumber", 12.5}, {"south", 1}, {"west", 1}, {"north", 2}, {"east", 2}};
  CommandResult r =
      run_body([this](const ArgReader& reader,
                      AppContext& context) { return build_routing_graph(cache, context, reader); },
               "build_routing_graph", args, app);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("routeNumber"), std::string::npos) << r.error();
  // The server records requests even with no script set, so an empty list shows that the arguments
  // are checked before the download.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qv::routing
