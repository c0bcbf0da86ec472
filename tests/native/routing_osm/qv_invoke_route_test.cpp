// The whole road as the application runs it: "build_routing_graph" through qv-invoke
// against a loopback interpreter serving a real extract, then "compute_local_route"
// in a second process between two real streets of it, from the written file.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "app/json.hpp"
#include "loopback_server.hpp"
#include "real_extracts.hpp"
#include "routing/graph/geo.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace qv::routing {
namespace {

using qv::test::Extract;
using qv::test::LoopbackServer;

// Runs qv-invoke with `args` and returns its first output line as JSON.
Json invoke(std::vector<std::string> args) {
  const char* build = std::getenv("QV_BUILD_DIR");
  std::string program = std::string(build ? build : ".") + "/qv-invoke";
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0)
    return Json();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[65536];
  for (ssize_t n; rc == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  if (rc != 0)
    return Json();
  int status = 0;
  waitpid(pid, &status, 0);
  return Json::parse(text.substr(0, text.find('\n')), nullptr, false);
}

struct Trip {
  const Extract& extract;
  double from_lat, from_lon, to_lat, to_lon;
  const char* first_street;
  const char* last_street;
};

TEST(QvInvokeRoute, BuildThenRouteOnRealStreets) {
  qv::test::TempHome home;
  LoopbackServer server;
  const Trip trips[] = {
      // Avenue de la Costa by the casino to Avenue Albert II in Fontvieille.
      {qv::test::kMonaco, 43.7384, 7.4246, 43.7311, 7.4197, "Avenue de la Costa",
       "Avenue Albert II"},
      // Bahnhofplatz at the station to Dr. Franz Wilhelmstraße in the east of Krems.
      {qv::test::kKrems, 48.4093971, 15.6048525, 48.404901, 15.6389911, "Bahnhofplatz",
       "Dr. Franz Wilhelmstraße"},
  };
  std::int32_t route = 40;
  for (const Trip& trip : trips) {
    const Extract& e = trip.extract;
    server.script({LoopbackServer::json(qv::test::extract_reply(e))});
    Json box = {{"routeNumber", route},
                {"south", e.south},
                {"west", e.west},
                {"north", e.north},
                {"east", e.east}};
    Json built =
        invoke({"--overpass", server.url("/api/interpreter"), "build_routing_graph", box.dump()});
    ASSERT_TRUE(built.contains("ok")) << built.dump();
    EXPECT_EQ(built["ok"]["nodes"], e.nodes);
    EXPECT_EQ(built["ok"]["edges"], e.edges);
    EXPECT_EQ(built["ok"]["file_bytes"], e.file_bytes);

    Json ask = {{"routeNumber", route}, {"fromLat", trip.from_lat}, {"fromLon", trip.from_lon},
                {"toLat", trip.to_lat}, {"toLon", trip.to_lon},     {"fromBearingDeg", nullptr}};
    Json routed = invoke({"compute_local_route", ask.dump()});
    ASSERT_TRUE(routed.contains("ok")) << routed.dump().substr(0, 400);
    const Json& r = routed["ok"];
    double straight = haversine_m(trip.from_lat, trip.from_lon, trip.to_lat, trip.to_lon);
    double distance = r["distance_m"].get<double>();
    EXPECT_GT(distance, straight * 0.9) << e.name;
    EXPECT_LT(distance, straight * 3.5) << e.name;
    EXPECT_GT(r["duration_s"].get<double>(), distance / 30.0) << e.name;  // under 108 km/h

    std::vector<std::string> names;
    for (const Json& leg : r["legs"])
      for (const Json& step : leg["steps"])
        if (!step["name"].get<std::string>().empty())
          names.push_back(step["name"].get<std::string>());
    ASSERT_GE(names.size(), 3u) << e.name;
    EXPECT_EQ(names.front(), trip.first_street) << e.name;
    EXPECT_EQ(names.back(), trip.last_street) << e.name;
    ++route;
  }
}

}  // namespace
}  // namespace qv::routing
