// The reply text of "compute_local_route" on the two real extracts, byte for byte:
// against the digests of the replies as they were first recorded (golden/), for a
// few hundred seeded requests with and without a heading, requests without a route
// and requests whose two points snap to one node.
//
// To record the digests anew (only after a deliberate change of the reply):
//   QV_WRITE_GOLDEN=1 build/tests/routing_tests --gtest_filter='RouteReplyGolden.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "extract_graph.hpp"
#include "routing/commands/graph_cache.hpp"
#include "routing/commands/local_route.hpp"

namespace qv::routing {
namespace {

// A double in [0, 1) from the generator's bits alone, so that the requests are the
// same with every standard library.
double unit(std::mt19937_64& rng) {
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// Seeded requests: mostly from near one random node to near another, every fifth
// from anywhere in the extract's box (much of which lies off the roads); a third
// without a heading, a third with a null one, a third with one; every tenth goes
// to the start point itself, every tenth after that to a point centimetres away.
std::vector<Json> requests(const qv::test::Extract& e, const RoutingGraph& g, int route,
                           std::size_t count) {
  std::mt19937_64 rng(0x51ee7 + static_cast<std::uint64_t>(route));
  auto point = [&](bool anywhere) -> std::pair<double, double> {
    if (anywhere)
      return {e.south + (e.north - e.south) * unit(rng), e.west + (e.east - e.west) * unit(rng)};
    const std::size_t v = rng() % g.node_count();
    return {g.lat[v] + (unit(rng) - 0.5) * 1e-3, g.lon[v] + (unit(rng) - 0.5) * 1e-3};
  };
  std::vector<Json> out;
  for (std::size_t k = 0; k < count; ++k) {
    const auto [from_lat, from_lon] = point(k % 5 == 0);
    auto [to_lat, to_lon] = point(k % 5 == 0);
    if (k % 10 == 4) {
      to_lat = from_lat;
      to_lon = from_lon;
    } else if (k % 10 == 7) {
      to_lat = from_lat + 3e-7;
      to_lon = from_lon - 3e-7;
    }
    Json args = {{"routeNumber", route},
                 {"fromLat", from_lat},
                 {"fromLon", from_lon},
                 {"toLat", to_lat},
                 {"toLon", to_lon}};
    const double heading = unit(rng) * 720.0 - 180.0;
    if (k % 3 == 1)
      args["fromBearingDeg"] = nullptr;
    else if (k % 3 == 2)
      args["fromBearingDeg"] = heading;
    out.push_back(std::move(args));
  }
  return out;
}

// The text the page receives: the reply's JSON text, or the failure text.
std::string reply_text(const CommandResult& r) {
  if (!r.ok())
    return "err " + r.error();
  return "ok " + r.json_text();
}

std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string digest_line(const std::string& text) {
  char line[64];
  std::snprintf(line, sizeof line, "%016llx %zu", static_cast<unsigned long long>(fnv1a(text)),
                text.size());
  return line;
}

std::filesystem::path golden_file(const qv::test::Extract& e) {
  const char* source = std::getenv("QV_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests" / "native" / "routing" / "golden" /
         (std::string(e.name) + "_route_replies.txt");
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

class RouteReplyGolden : public ::testing::TestWithParam<qv::test::Extract> {};

TEST_P(RouteReplyGolden, RepliesAreByteForByteTheRecordedOnes) {
  const qv::test::Extract& e = GetParam();
  GraphCacheCell cache;
  const RoutingGraph graph = qv::test::extract_graph(e);
  ASSERT_TRUE(swap_in_graph(cache, 1, graph));
  const AppContext app;  // the graph is cached: no file is looked at
  std::vector<std::string> digests;
  std::size_t no_route = 0, one_node = 0;
  for (const Json& args : requests(e, graph, 1, 300)) {
    const std::string text =
        reply_text(compute_local_route(cache, app, ArgReader("compute_local_route", args)));
    no_route += text == "err No route found between the two points";
    one_node += text.find("\"coordinates\":[]") != std::string::npos;
    digests.push_back(digest_line(text));
  }
  // The set covers the cases it is meant to.
  EXPECT_GE(no_route, 3u);
  EXPECT_GE(one_node, 30u);
  EXPECT_GE(digests.size() - no_route - one_node, 150u);

  const std::filesystem::path path = golden_file(e);
  if (std::getenv("QV_WRITE_GOLDEN")) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path);
    for (const std::string& d : digests)
      out << d << '\n';
    GTEST_SKIP() << "recorded " << path;
  }
  const std::vector<std::string> golden = read_lines(path);
  ASSERT_EQ(golden.size(), digests.size()) << path;
  for (std::size_t k = 0; k < digests.size(); ++k)
    EXPECT_EQ(digests[k], golden[k]) << e.name << " request " << k;
}

INSTANTIATE_TEST_SUITE_P(RealExtracts, RouteReplyGolden,
                         ::testing::Values(qv::test::kMonaco, qv::test::kKrems),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace qv::routing
