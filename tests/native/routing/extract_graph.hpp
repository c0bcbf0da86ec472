#pragma once

// The routing graph of a whole real extract, built as the graph build command builds
// it from its Overpass reply.

#include <utility>
#include <variant>

#include "routing/graph/build_graph.hpp"
#include "routing/osm/overpass_response.hpp"
#include "routing/osm/road_records.hpp"
#include "routing_osm/real_extracts.hpp"

namespace qv::test {

inline routing::RoutingGraph extract_graph(const Extract& e) {
  auto parsed = routing::parse_overpass_response(extract_reply(e));
  routing::RoadRecords records = routing::extract_nodes_and_ways(
      std::move(std::get<routing::OverpassResponse>(parsed).elements));
  return routing::build_graph(records.nodes, records.ways);
}

}  // namespace qv::test
