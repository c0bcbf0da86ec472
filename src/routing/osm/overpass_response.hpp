#pragma once

// The reply of an Overpass API interpreter in its JSON form, read strictly: the
// elements in reply order, each a node with its position, a way with its node ids and
// tags, or a placeholder for any other element type. Members the reader does not use
// are skipped, but they must still be well-formed JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/json.hpp"

namespace qv::routing {

struct OsmNodeElement {
  std::int64_t id = 0;
  double lat = 0;  // degrees
  double lon = 0;  // degrees
};

struct OsmWayElement {
  std::int64_t id = 0;
  std::vector<std::int64_t> nodes;  // node ids in the way's order, possibly empty
  std::optional<Json> tags;         // absent for a missing or null "tags" member
};

// Any element whose "type" is neither "node" nor "way".
struct OsmUnknownElement {};

using OsmElement = std::variant<OsmNodeElement, OsmWayElement, OsmUnknownElement>;

struct OverpassResponse {
  std::vector<OsmElement> elements;
  // The top-level "remark" text, when the reply carries one as a string. The
  // interpreter reports a run-time problem (time-out, memory) there while still
  // answering with a success status; the download decides what it means.
  std::optional<std::string> remark;
};

// A reply that could not be read: what was wrong and where (byte offsets are not
// available from the DOM reader, so the place is the element's position).
struct OverpassParseError {
  std::string message;
};

using OverpassParseResult = std::variant<OverpassResponse, OverpassParseError>;

// Reads a complete reply body. `body` may carry spare capacity of at least 64 bytes
// beyond its size; the reader then parses it in place instead of copying it.
OverpassParseResult parse_overpass_response(const std::string& body);

}  // namespace qv::routing
