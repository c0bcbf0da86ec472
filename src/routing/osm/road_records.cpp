/*
 * Turns parsed OSM elements into flat node and way records for the road graph.
 * extract_nodes_and_ways makes one pass over the elements, reads way tags through string_tag, and
 * leaves the direction and speed rules to oneway_from_tags and maxspeed_to_mph.
 */
#include "routing/osm/road_records.hpp"

#include "app/number_text.hpp"

namespace qv::routing {
namespace {

// The shared text rules: Unicode White_Space trimming and strict decimal reading.
using qv::read_f64;
using qv::trim_white_space;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Null stands for no tags, a missing key or a value that is not a string. The result points into
// the Json, so it is valid only while the element's tags live unchanged.
const std::string* string_tag(const Json* tags, const char* key) {
  if (tags == nullptr)
    return nullptr;
  auto it = tags->find(key);
  if (it == tags->end() || !it->is_string())
    return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string text_or_empty(const std::string* value) {
  return value ? *value : std::string();
}

}  // namespace

// The order of tests decides conflicts: a roundabout comes out Forward even when oneway is "-1" or
// "no".
Oneway oneway_from_tags(const std::string* oneway, const std::string* junction) {
  if (oneway && (*oneway == "1" || *oneway == "true" || *oneway == "yes"))
    return Oneway::Forward;
  if (junction && *junction == "roundabout")
    return Oneway::Forward;
  if (oneway && (*oneway == "reverse" || *oneway == "-1"))
    return Oneway::Reverse;
  return Oneway::Both;
}

// "30 mph" gives 30, while "50" and "50 km/h" both give 50 * 0.621371 = 31.06855. Text that is not
// a number, such as "none", gives nullopt.
std::optional<double> maxspeed_to_mph(std::string_view value) {
  constexpr double kMphPerKmh = 0.621371;
  std::string_view s = trim_white_space(value);
  if (ends_with(s, "mph"))
    return read_f64(trim_white_space(s.substr(0, s.size() - 3)));
  // Any other limit is in km/h, the tag's default unit: ways limited in mph always
  // say so, so a bare number is km/h too.
  std::string_view number = s;
  if (s.size() >= 4 && ends_with(s, "km/h"))
    number = s.substr(0, s.size() - 4);
  else if (ends_with(s, "kmh"))
    number = s.substr(0, s.size() - 3);
  std::optional<double> kmh = read_f64(trim_white_space(number));
  if (!kmh)
    return std::nullopt;
  return *kmh * kMphPerKmh;
}

RoadRecords extract_nodes_and_ways(std::vector<OsmElement> elements) {
  RoadRecords records;
  for (OsmElement& element : elements) {
    if (auto* node = std::get_if<OsmNodeElement>(&element)) {
      records.nodes.push_back(OsmNode{node->id, node->lat, node->lon});
      continue;
    }
    auto* way = std::get_if<OsmWayElement>(&element);
    if (way == nullptr)
      continue;
    // Tags that are not a JSON object are treated as absent, so the way is dropped below for lack
    // of a highway value.
    const Json* tags = way->tags && way->tags->is_object() ? &*way->tags : nullptr;
    const std::string* highway = string_tag(tags, "highway");
    if (highway == nullptr || highway->empty())
      continue;
    const std::string* junction = string_tag(tags, "junction");
    WayRecord record;
    record.oneway = oneway_from_tags(string_tag(tags, "oneway"), junction);
    if (const std::string* maxspeed = string_tag(tags, "maxspeed"))
      record.maxspeed_mph = maxspeed_to_mph(*maxspeed);
    // Moving the node ids avoids copying the list and leaves the tags intact, which the pointers
    // read below still need.
    record.nodes = std::move(way->nodes);
    record.highway = *highway;
    record.name = text_or_empty(string_tag(tags, "name"));
    record.ref = text_or_empty(string_tag(tags, "ref"));
    record.junction = text_or_empty(junction);
    records.ways.push_back(std::move(record));
  }
  return records;
}

}  // namespace qv::routing
