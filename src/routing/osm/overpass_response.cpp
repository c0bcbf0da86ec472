#include "routing/osm/overpass_response.hpp"

#include <simdjson.h>

#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "routing/graph/huge_pages.hpp"

namespace qv::routing {
namespace {

namespace dom = simdjson::dom;

// Thrown inside the reader only; parse_overpass_response turns it into the error value.
struct ReadFailure {
  std::string message;
};

[[noreturn]] void fail(std::string message) {
  throw ReadFailure{std::move(message)};
}

std::string at_element(std::size_t index) {
  return " (OsmElement at index " + std::to_string(index) + ")";
}

// True when the body holds a bare "-0" number token. The DOM reader stores it as the
// integer 0, but it is a floating number: an id written so must fail and a coordinate
// so written is -0.0. '-' is rare outside western coordinates and names, so a
// memchr sweep finds the candidates cheaply; a candidate is checked against string
// state only when one exists.
bool is_bare_minus_zero_at(const char* p, const char* end) {
  if (p + 1 >= end || p[1] != '0')
    return false;
  if (p + 2 == end)
    return true;
  char next = p[2];
  return !(next == '.' || next == 'e' || next == 'E' || (next >= '0' && next <= '9'));
}

bool has_minus_zero_candidate(std::string_view body) {
  const char* p = body.data();
  const char* end = p + body.size();
  while (p < end) {
    const void* hit = std::memchr(p, '-', static_cast<std::size_t>(end - p));
    if (hit == nullptr)
      return false;
    p = static_cast<const char*>(hit);
    if (is_bare_minus_zero_at(p, end))
      return true;
    ++p;
  }
  return false;
}

// True when an integer token (no fraction, no exponent, no leading zeros, as JSON
// has them) lies outside both the signed and the unsigned 64-bit range, which the
// DOM reader refuses although the token is well-formed JSON.
bool is_integer_beyond_64_bits(std::string_view token) {
  const bool negative = !token.empty() && token.front() == '-';
  std::string_view digits = negative ? token.substr(1) : token;
  if (digits.empty())
    return false;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return false;
  }
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

// A copy of the body in which, outside strings, every bare "-0" token reads "-0.0"
// and every integer token beyond the 64-bit range gets a ".0": both become the
// floating numbers the reply's rules take them for (an integer then reads as the
// nearest double, and as an id it fails the integer rule).
simdjson::padded_string rewrite_numbers(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 64);
  bool in_string = false;
  const char* end = body.data() + body.size();
  for (const char* p = body.data(); p < end; ++p) {
    char c = *p;
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && p + 1 < end) {
        out.push_back(*++p);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const char* token_end = p + 1;
      while (token_end < end &&
             ((*token_end >= '0' && *token_end <= '9') || *token_end == '.' || *token_end == 'e' ||
              *token_end == 'E' || *token_end == '+' || *token_end == '-'))
        ++token_end;
      const std::string_view token(p, static_cast<std::size_t>(token_end - p));
      out.append(token);
      if (token == "-0" || is_integer_beyond_64_bits(token))
        out.append(".0");
      p = token_end - 1;
    } else {
      out.push_back(c);
      in_string = c == '"';
    }
  }
  return simdjson::padded_string(out);
}

// The DOM's buffers for a large reply are several times the body and are first
// touched during the parse. Allocated here at the body's size (so that the parse
// does not reallocate them) and backed by huge pages, they cost a small fraction of
// the page faults that dominate a fresh parse of a reply of a hundred megabytes.
// The sizes are those the DOM allocates for a capacity; a miss only loses the hint.
void prepare_parser(dom::parser& parser, std::size_t capacity) {
  constexpr std::size_t kLargeReply = 16u << 20;
  if (capacity < kLargeReply || parser.allocate(capacity) != simdjson::SUCCESS ||
      parser.doc.allocate(capacity) != simdjson::SUCCESS)
    return;
  advise_huge_pages(parser.doc.tape.get(), (capacity + 3 + 63) / 64 * 64 * sizeof(std::uint64_t));
  advise_huge_pages(parser.doc.string_buf.get(), 5 * capacity / 3 + simdjson::SIMDJSON_PADDING);
  advise_huge_pages(parser.implementation->structural_indexes.get(),
                    ((capacity + 63) / 64 * 64 + 9) * sizeof(std::uint32_t));
}

// Integer rule: a number without fraction or exponent inside the signed 64-bit range.
bool read_integer(dom::element value, std::int64_t& out) {
  if (value.type() != dom::element_type::INT64)
    return false;
  out = value.get_int64().value_unsafe();
  return true;
}

// Number rule: any JSON number, integers converted to the nearest double.
bool read_number(dom::element value, double& out) {
  switch (value.type()) {
    case dom::element_type::DOUBLE:
      out = value.get_double().value_unsafe();
      return true;
    case dom::element_type::INT64:
      out = static_cast<double>(value.get_int64().value_unsafe());
      return true;
    case dom::element_type::UINT64:
      out = static_cast<double>(value.get_uint64().value_unsafe());
      return true;
    default:
      return false;
  }
}

Json to_json(dom::element value) {
  switch (value.type()) {
    case dom::element_type::OBJECT: {
      dom::object members(value);
      Json object = Json::object();
      auto& map = object.get_ref<Json::object_t&>();
      map.reserve(members.size());
      for (dom::key_value_pair field : members) {
        auto [it, inserted] = map.emplace(std::string(field.key), to_json(field.value));
        if (!inserted)
          it->second = to_json(field.value);  // a repeated key: the last value counts
      }
      return object;
    }
    case dom::element_type::ARRAY: {
      Json array = Json::array();
      for (dom::element item : dom::array(value))
        array.push_back(to_json(item));
      return array;
    }
    case dom::element_type::STRING:
      return std::string(value.get_string().value_unsafe());
    case dom::element_type::INT64:
      return value.get_int64().value_unsafe();
    case dom::element_type::UINT64:
      return value.get_uint64().value_unsafe();
    case dom::element_type::DOUBLE:
      return value.get_double().value_unsafe();
    case dom::element_type::BOOL:
      return value.get_bool().value_unsafe();
    case dom::element_type::NULL_VALUE:
      return nullptr;
  }
  return nullptr;
}

enum class Variant { kNode, kWay, kUnknown };

Variant osm_element_variant_from_tag(std::string_view type) {
  if (type == "node")
    return Variant::kNode;
  if (type == "way")
    return Variant::kWay;
  return Variant::kUnknown;
}

std::int64_t deserialize_way_node_id(dom::element item, std::size_t index) {
  std::int64_t id = 0;
  if (!read_integer(item, id))
    fail("invalid node id in field `nodes` of Way" + at_element(index));
  return id;
}

std::vector<std::int64_t> deserialize_way_nodes(dom::element value, std::size_t index) {
  if (value.type() != dom::element_type::ARRAY)
    fail("field `nodes` of Way is not an array" + at_element(index));
  dom::array items(value);
  std::vector<std::int64_t> nodes;
  nodes.reserve(items.size());
  for (dom::element item : items)
    nodes.push_back(deserialize_way_node_id(item, index));
  return nodes;
}

// One member slot of an element: how often the key occurred and its last value.
struct Slot {
  int count = 0;
  dom::element value;

  void take(dom::element v) {
    ++count;
    value = v;
  }
};

void require_once(const Slot& slot, const char* key, const char* record, std::size_t index) {
  if (slot.count == 0)
    fail(std::string("missing field `") + key + "` of " + record + at_element(index));
  if (slot.count > 1)
    fail(std::string("duplicate field `") + key + "` of " + record + at_element(index));
}

OsmElement deserialize_osm_element(dom::element item, std::size_t index) {
  if (item.type() != dom::element_type::OBJECT)
    fail("element is not an object" + at_element(index));
  // "type" may stand anywhere, so every member the variants use is noted first and
  // converted once the object has closed.
  Slot type, id, lat, lon, nodes, tags;
  for (dom::key_value_pair field : dom::object(item)) {
    std::string_view key = field.key;
    if (key == "type") {
      type.take(field.value);
    } else if (key == "id") {
      id.take(field.value);
    } else if (key == "lat") {
      lat.take(field.value);
    } else if (key == "lon") {
      lon.take(field.value);
    } else if (key == "nodes") {
      nodes.take(field.value);
    } else if (key == "tags") {
      tags.take(field.value);
    }
  }
  require_once(type, "type", "OsmElement", index);
  if (type.value.type() != dom::element_type::STRING)
    fail("field `type` of OsmElement is not a string" + at_element(index));

  switch (osm_element_variant_from_tag(type.value.get_string().value_unsafe())) {
    case Variant::kNode: {
      require_once(id, "id", "Node", index);
      require_once(lat, "lat", "Node", index);
      require_once(lon, "lon", "Node", index);
      OsmNodeElement node;
      if (!read_integer(id.value, node.id))
        fail("invalid value of field `id` of Node" + at_element(index));
      if (!read_number(lat.value, node.lat))
        fail("invalid value of field `lat` of Node" + at_element(index));
      if (!read_number(lon.value, node.lon))
        fail("invalid value of field `lon` of Node" + at_element(index));
      return node;
    }
    case Variant::kWay: {
      require_once(id, "id", "Way", index);
      require_once(nodes, "nodes", "Way", index);
      if (tags.count > 1)
        fail("duplicate field `tags` of Way" + at_element(index));
      OsmWayElement way;
      if (!read_integer(id.value, way.id))
        fail("invalid value of field `id` of Way" + at_element(index));
      way.nodes = deserialize_way_nodes(nodes.value, index);
      if (tags.count == 1 && tags.value.type() != dom::element_type::NULL_VALUE)
        way.tags = to_json(tags.value);
      return way;
    }
    case Variant::kUnknown:
      break;
  }
  return OsmUnknownElement{};
}

std::vector<OsmElement> deserialize_osm_elements(dom::element value) {
  if (value.type() != dom::element_type::ARRAY)
    fail("field `elements` of OverpassResponse is not an array");
  dom::array items(value);
  std::vector<OsmElement> elements;
  elements.reserve(items.size());  // the DOM knows the count: no regrowth of a large list
  advise_huge_pages(elements.data(), elements.capacity() * sizeof(OsmElement));
  std::size_t index = 0;
  for (dom::element item : items)
    elements.push_back(deserialize_osm_element(item, index++));
  return elements;
}

OverpassResponse read_reply(dom::element root) {
  if (root.type() != dom::element_type::OBJECT)
    fail("OverpassResponse is not an object");
  OverpassResponse response;
  bool seen_elements = false;
  for (dom::key_value_pair field : dom::object(root)) {
    if (field.key == "elements") {
      if (seen_elements)
        fail("duplicate field `elements` of OverpassResponse");
      seen_elements = true;
      response.elements = deserialize_osm_elements(field.value);
    } else if (field.key == "remark" && field.value.type() == dom::element_type::STRING) {
      response.remark = std::string(field.value.get_string().value_unsafe());
    }
  }
  if (!seen_elements)
    fail("missing field `elements` of OverpassResponse");
  return response;
}

}  // namespace

OverpassParseResult parse_overpass_response(const std::string& body) {
  try {
    // The parser and its document live only in this scope: the caller builds the
    // graph after the DOM's memory (about twice the body) has been returned.
    dom::parser parser;
    prepare_parser(parser, body.size());
    simdjson::simdjson_result<dom::element> root;
    simdjson::padded_string rewritten;
    if (has_minus_zero_candidate(body)) {
      rewritten = rewrite_numbers(body);
      root = parser.parse(rewritten);
    } else {
      root = parser.parse(body);
      if (root.error() == simdjson::NUMBER_ERROR) {  // perhaps an integer beyond 64 bits
        rewritten = rewrite_numbers(body);
        root = parser.parse(rewritten);
      }
    }
    if (root.error() != simdjson::SUCCESS)
      return OverpassParseError{std::string("invalid JSON: ") +
                                simdjson::error_message(root.error())};
    return read_reply(root.value_unsafe());
  } catch (ReadFailure& failure) {
    return OverpassParseError{std::move(failure.message)};
  } catch (const std::bad_alloc&) {
    return OverpassParseError{"out of memory while reading the reply"};
  }
}

}  // namespace qv::routing
