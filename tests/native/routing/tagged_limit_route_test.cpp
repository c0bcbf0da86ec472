// A route on a real extract whose choice and time follow the speed limits tagged on
// its roads. Every limit in the extracts is a bare number, which is km/h: read as mph,
// the town's through roads looked 60 % faster than they are and drew the route off
// the streets it takes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/app_context.hpp"
#include "app/dispatcher.hpp"
#include "extract_graph.hpp"
#include "routing/commands/graph_cache.hpp"
#include "routing/commands/local_route.hpp"

namespace qv::routing {
namespace {

std::vector<std::string> step_names(const Json& reply) {
  std::vector<std::string> names;
  for (const Json& step : reply["route"]["legs"][0]["steps"])
    names.push_back(step["name"].get<std::string>());
  return names;
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (n == name)
      return true;
  return false;
}

TEST(TaggedLimitRoute, KremsCrossTownRouteFollowsTheLimitsInKmh) {
  GraphCacheCell cache;
  ASSERT_TRUE(swap_in_graph(cache, 1, qv::test::extract_graph(qv::test::kKrems)));
  const AppContext app;  // the graph is cached: no file is looked at
  // From Weinzierl, east of the old town, to Langenloiser Straße in the west. The
  // bridge road (Wachaubrücke, B35) and the ring are tagged 50; the streets through
  // Hohensteinstraße and Kettensteggasse carry no limit and travel at their class
  // speed. At 50 mph the ring won (129.7 s); at 50 km/h the streets are faster.
  const Json args = {{"routeNumber", 1},
                     {"fromLat", 48.415929},
                     {"fromLon", 15.630641},
                     {"toLat", 48.413889},
                     {"toLon", 15.605047}};
  const CommandResult r = compute_local_route(cache, app, ArgReader("compute_local_route", args));
  ASSERT_TRUE(r.ok()) << r.error();
  const Json reply = Json::parse(r.json_text());
  const double duration = reply["duration_s"].get<double>();
  EXPECT_GT(duration, 190.0);
  EXPECT_LT(duration, 200.0);
  const std::vector<std::string> names = step_names(reply);
  EXPECT_TRUE(holds(names, "Kettensteggasse"));
  EXPECT_FALSE(holds(names, "Wachaubrücke"));
  EXPECT_FALSE(holds(names, "Ringstraße"));
}

}  // namespace
}  // namespace qv::routing
