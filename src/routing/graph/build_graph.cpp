#include "routing/graph/build_graph.hpp"

#include <cmath>
#include <limits>

#include "routing/graph/geo.hpp"

namespace qv::routing {
namespace {

constexpr double kMpsPerMph = 0.44704;

}  // namespace

double default_speed_mps(std::string_view highway) noexcept {
  struct ClassSpeed {
    std::string_view highway;
    double mph;
  };
  static constexpr ClassSpeed kSpeeds[] = {
      {"motorway", 65},      {"motorway_link", 45}, {"trunk", 55},     {"trunk_link", 40},
      {"primary", 45},       {"primary_link", 30},  {"secondary", 35}, {"tertiary", 30},
      {"tertiary_link", 20}, {"living_street", 15}, {"service", 15},
  };
  for (const ClassSpeed& entry : kSpeeds) {
    if (entry.highway == highway)
      return entry.mph * kMpsPerMph;
  }
  return 25 * kMpsPerMph;
}

std::uint32_t StringInterner::intern_string(const std::string& text) {
  if (text.empty())
    return 0;
  auto [it, inserted] = ids_.try_emplace(text, static_cast<std::uint32_t>(strings_.size()));
  if (inserted)
    strings_.push_back(text);
  return it->second;
}

std::uint32_t travel_time_ms(double distance_m, double speed_mps) noexcept {
  double t = distance_m / speed_mps * 1000.0;
  if (std::isnan(t) || t <= 0)
    return 0;
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  if (t >= kMax)
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(t);
}

RoutingGraph build_graph(const std::vector<OsmNode>& nodes, const std::vector<WayRecord>& ways) {
  const std::size_t n = nodes.size();
  RoutingGraph graph;
  std::unordered_map<std::int64_t, NodeIndex> index_of;
  index_of.reserve(n);
  graph.lat.reserve(n);
  graph.lon.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    index_of.insert_or_assign(nodes[i].id, static_cast<NodeIndex>(i));  // the later node wins
    graph.lat.push_back(nodes[i].lat);
    graph.lon.push_back(nodes[i].lon);
  }

  graph.strings.assign(1, std::string());
  StringInterner interner(graph.strings);
  AdjacencyBuilder adjacency(n);
  std::size_t edge_bound = 0;  // exact unless a way has node ids missing from the list
  for (const WayRecord& way : ways) {
    if (way.nodes.size() >= 2)
      edge_bound += (way.nodes.size() - 1) * (way.oneway == Oneway::Both ? 2 : 1);
  }
  adjacency.reserve(edge_bound);
  for (const WayRecord& way : ways) {
    const double speed =
        way.maxspeed_mph ? *way.maxspeed_mph * kMpsPerMph : default_speed_mps(way.highway);
    GraphEdge edge;
    edge.name_id = interner.intern_string(way.name);
    edge.ref_id = interner.intern_string(way.ref);
    edge.highway_id = interner.intern_string(way.highway);
    edge.junction_id = interner.intern_string(way.junction);

    for (std::size_t k = 0; k + 1 < way.nodes.size(); ++k) {
      auto a = index_of.find(way.nodes[k]);
      if (a == index_of.end())
        continue;
      auto b = index_of.find(way.nodes[k + 1]);
      if (b == index_of.end())
        continue;
      const NodeIndex u = a->second;
      const NodeIndex v = b->second;
      const double d = haversine_m(graph.lat[u], graph.lon[u], graph.lat[v], graph.lon[v]);
      edge.time_ms = travel_time_ms(d, speed);
      switch (way.oneway) {
        case Oneway::Both:
          edge.target = v;
          adjacency.add(u, edge);
          edge.target = u;
          adjacency.add(v, edge);
          break;
        case Oneway::Forward:
          edge.target = v;
          adjacency.add(u, edge);
          break;
        case Oneway::Reverse:
          edge.target = u;
          adjacency.add(v, edge);
          break;
      }
    }
  }
  std::move(adjacency).finish_into(graph);
  return graph;
}

}  // namespace qv::routing
