#pragma once

// Road records: the nodes and drivable ways of an Overpass reply in the plain form
// graph construction reads, with each way's direction rule, speed limit and the texts
// the route output shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "routing/osm/overpass_response.hpp"

namespace qv::routing {

struct OsmNode {
  std::int64_t id = 0;
  double lat = 0;  // degrees
  double lon = 0;  // degrees
};

// The direction in which a way may be driven, relative to its node list.
enum class Oneway : std::uint8_t {
  Both = 0,
  Forward = 1,
  Reverse = 2,
};

struct WayRecord {
  std::optional<double> maxspeed_mph;  // stored as read: zero, negative or NaN kept
  std::vector<std::int64_t> nodes;     // the way's node ids, unchanged (may be < 2)
  std::string highway;                 // never empty
  std::string name;                    // "" when absent or not a string
  std::string ref;
  std::string junction;
  Oneway oneway = Oneway::Both;
};

struct RoadRecords {
  std::vector<OsmNode> nodes;
  std::vector<WayRecord> ways;
};

// Every node element becomes an OsmNode and every way with a non-empty "highway"
// text a WayRecord, both in element order. Consumes the elements; never fails.
RoadRecords extract_nodes_and_ways(std::vector<OsmElement> elements);

// The "oneway" rule from the string values of "oneway" and "junction" (nullptr when
// the tag is absent or not a string).
Oneway oneway_from_tags(const std::string* oneway, const std::string* junction);

// A "maxspeed" value in miles per hour: "mph", "km/h" and "kmh" suffixes, a bare
// number taken as km/h; nothing when unreadable.

std::optional<double> maxspeed_to_mph(std::string_view value);

}  // namespace qv::routing
