#pragma once

// Graph construction: one graph node per OSM node (in list order), directed edges
// between consecutive nodes of every way with travel times in whole milliseconds, and
// one table of road texts that the edges address by id.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "routing/graph/graph.hpp"
#include "routing/osm/road_records.hpp"

namespace qv::routing {

// Travel speed in metres per second by "highway" class for a way without a speed
// limit: the class's mph figure times 0.44704; unlisted classes travel at 25 mph.
double default_speed_mps(std::string_view highway) noexcept;

// Gives texts dense ids in order of first appearance over `strings`, whose entry 0
// is the empty text (id 0). Texts of every kind share the one table.
class StringInterner {
 public:
  // @pre strings == {""}
  explicit StringInterner(std::vector<std::string>& strings) : strings_(strings) {}
  std::uint32_t intern_string(const std::string& text);

 private:
  std::vector<std::string>& strings_;
  std::unordered_map<std::string, std::uint32_t> ids_;
};

// Travel time in milliseconds for `distance_m` at `speed_mps`, clamped to the u32
// range and truncated; a NaN time (zero distance at zero speed) gives 0.
std::uint32_t travel_time_ms(double distance_m, double speed_mps) noexcept;

// A repeated node id maps to its last node; a way's pair with an unknown node id
// gives no edge. Never fails.
RoutingGraph build_graph(const std::vector<OsmNode>& nodes, const std::vector<WayRecord>& ways);

}  // namespace qv::routing
