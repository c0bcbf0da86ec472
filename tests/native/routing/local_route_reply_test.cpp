// The reply written as text against the reply built as a Json value and dumped: the
// pieces (numbers, strings) and whole replies on random paths over graphs with
// awkward coordinates and texts, byte for byte.
#include "routing/commands/local_route_reply.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "app/json_text.hpp"
#include "routing/commands/local_route.hpp"
#include "routing/graph/route_json.hpp"

namespace qv::routing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string dumped(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const std::vector<double> kNumbers = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.5,
                                      0.1 + 0.2,
                                      1e-7,
                                      1e-5,
                                      123456.789,
                                      1e15,
                                      1e16,
                                      1e21,
                                      1e22,
                                      5e-324,
                                      2.2250738585072014e-308,
                                      1.7976931348623157e308,
                                      360.0,
                                      43.7384,
                                      7.4246,
                                      kNaN,
                                      kInf,
                                      -kInf,
                                      359.999,
                                      12742000.0 / 3.0};

const std::vector<std::string> kTexts = {
    "",
    "Boulevard Princesse Charlotte",
    "Straße \xC3\xA0 la \xE2\x80\x94 \xF0\x9F\x9A\x9A",  // non-ASCII, four-byte form included
    "quote \" backslash \\ slash /",
    std::string("controls \x01\x08\t\n\x0C\r\x1F\x7F end"),
    std::string("nul \0 inside", 12),
    "invalid \xC3 then \xED\xA0\x80 surrogate and \xF4\x90\x80\x80 beyond",
    "roundabout",
};

TEST(JsonText, NumbersAndStringsAsTheJsonWriterWritesThem) {
  for (double v : kNumbers) {
    std::string out;
    append_json_number(out, v);
    EXPECT_EQ(out, dumped(Json(v))) << v;
  }
  for (const std::string& s : kTexts) {
    std::string out = "x";  // appends to what is there
    append_json_string(out, s);
    std::string expected = "x";  // appended: GCC 12 -O3 warns falsely on "x" + temporary
    expected += dumped(Json(s));
    EXPECT_EQ(out, expected) << s;
  }
}

// A graph of n nodes with random edges, coordinates and texts: mostly ordinary
// positions, some of them repeated (zero-length segments, equal bearings), a few not
// finite; texts drawn from kTexts so that names, refs and junctions change, repeat
// and enter roundabouts.
RoutingGraph random_graph(std::mt19937_64& rng, std::size_t n) {
  RoutingGraph g;
  g.strings = kTexts;
  std::uniform_real_distribution<double> lat(43.72, 43.75), lon(7.40, 7.44);
  for (std::size_t v = 0; v < n; ++v) {
    const auto pick = rng() % 40;
    if (pick == 0 && v > 0) {
      g.lat.push_back(g.lat.back());
      g.lon.push_back(g.lon.back());
    } else if (pick == 1) {
      g.lat.push_back(kNumbers[rng() % kNumbers.size()]);
      g.lon.push_back(kNumbers[rng() % kNumbers.size()]);
    } else {
      g.lat.push_back(lat(rng));
      g.lon.push_back(lon(rng));
    }
  }
  auto text = [&] {
    return static_cast<std::uint32_t>(rng() % (kTexts.size() + 1));
  };  // one id beyond
  std::vector<std::vector<GraphEdge>> lists(n);
  for (std::size_t v = 0; v < n; ++v) {
    for (int k = 0; k < 3; ++k) {
      const auto target = static_cast<NodeIndex>(rng() % n);
      lists[v].push_back({target, static_cast<std::uint32_t>(rng() % 100000), text(), text(), 0,
                          rng() % 3 ? 7u : text()});
    }
  }
  set_adjacency(g, lists);
  return g;
}

// Mostly along edges, sometimes to a node without an edge to it.
NodePath random_path(std::mt19937_64& rng, const RoutingGraph& g, std::size_t length) {
  NodePath path{static_cast<NodeIndex>(rng() % g.node_count())};
  while (path.size() < length) {
    const auto edges = g.out_edges(path.back());
    path.push_back(rng() % 10 ? edges[rng() % edges.size()].target
                              : static_cast<NodeIndex>(rng() % g.node_count()));
  }
  return path;
}

TEST(LocalRouteReply, SameTextAsTheDumpedReplyObject) {
  std::mt19937_64 rng(2024);
  RouteReplyScratch scratch;  // reused throughout, as the cache reuses it
  for (int round = 0; round < 300; ++round) {
    const RoutingGraph g = random_graph(rng, 60);
    const std::size_t lengths[] = {0, 1, 2, 3, 5, 40, 400};
    const NodePath path = random_path(rng, g, lengths[round % 7]);
    std::string text = "previous ";
    write_local_route_reply(text, g, path, scratch);
    std::string expected = "previous ";  // appended, as above
    expected +=
        dumped(local_route_result_to_json(local_route_result_of(build_route_json(g, path))));
    ASSERT_EQ(text, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace qv::routing
