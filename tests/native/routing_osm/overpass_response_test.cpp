// The strict Overpass reply reader: what it accepts, what fails the whole reply.

#include "routing/osm/overpass_response.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qv::routing {
namespace {

// A parse error is recorded as a non-fatal failure, with the message and the body, and an empty
// response is returned, so the calling test runs on with no elements.
OverpassResponse read_ok(const std::string& body) {
  auto result = parse_overpass_response(body);
  if (auto* error = std::get_if<OverpassParseError>(&result)) {
    ADD_FAILURE() << "unexpected failure: " << error->message << "\n  body: " << body;
    return {};
  }
  // Moving the variant lets the response be moved out of it instead of copied.
  return std::get<OverpassResponse>(std::move(result));
}

// The element text is pasted in unchecked, so a case can pass in malformed JSON as easily as valid
// elements. An empty string gives an empty array, which is a valid reply.
std::string reply(const std::string& elements) {
  return R"({"version":0.6,"elements":[)" + elements + "]}";
}

// Each body breaks one rule, and one broken element is enough to fail the reply even when a good
// one precedes it. Only the error alternative is checked, not its message.
TEST(OverpassResponse, FailingReplies) {
  // This node is valid by itself, so the cases built on it can fail only through what follows it:
  // a trailing comma, or a second node with no latitude.
  const char* node = R"({"type":"node","id":1,"lat":1,"lon":2})";
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"empty body", ""},
      {"not an object", "[]"},
      {"no elements", R"({"version":0.6})"},
      {"elements twice", R"({"elements":[],"elements":[]})"},
      {"elements not an array", R"({"elements":{}})"},
      {"trailing text", reply("") + " x"},
      {"html page", "<html><body>Too busy</body></html>"},
      {"unclosed array", R"({"elements":[)"},
      {"trailing comma", reply(std::string(node) + ",")},
      {"raw control character", "{\"remark\":\"a\x01\",\"elements\":[]}"},
      {"malformed skipped member", R"({"osm3s":{"a":tru},"elements":[]})"},
      {"element not an object", reply("1")},
      {"no type", reply(R"({"id":1,"lat":1,"lon":2})")},
      {"type twice", reply(R"({"type":"node","type":"node","id":1,"lat":1,"lon":2})")},
      {"type a number", reply(R"({"type":1,"id":1})")},
      {"type null", reply(R"({"type":null,"id":1})")},
      {"type an object", reply(R"({"type":{},"id":1})")},
      {"node without lat", reply(std::string(node) + R"(,{"type":"node","id":2,"lon":2})")},
      {"node id twice", reply(R"({"type":"node","id":1,"id":1,"lat":1,"lon":2})")},
      {"node lat a string", reply(R"({"type":"node","id":1,"lat":"1","lon":2})")},
      {"id with fraction", reply(R"({"type":"node","id":42.0,"lat":1,"lon":2})")},
      {"id with exponent", reply(R"({"type":"node","id":5e0,"lat":1,"lon":2})")},
      {"id minus zero", reply(R"({"type":"node","id":-0,"lat":1,"lon":2})")},
      {"id a string", reply(R"({"type":"node","id":"42","lat":1,"lon":2})")},
      {"id above i64", reply(R"({"type":"node","id":9223372036854775808,"lat":1,"lon":2})")},
      {"way without nodes", reply(R"({"type":"way","id":1})")},
      {"way nodes not an array", reply(R"({"type":"way","id":1,"nodes":{}})")},
      {"way node 2.5", reply(R"({"type":"way","id":1,"nodes":[1,2.5]})")},
      {"way node -0", reply(R"({"type":"way","id":1,"nodes":[1,-0]})")},
      {"way tags twice", reply(R"({"type":"way","id":1,"nodes":[],"tags":null,"tags":{}})")},
  };
  for (const Case& c : cases) {
    auto result = parse_overpass_response(c.body);
    // A non-fatal check lets the remaining cases run after a failure, and the label tells which
    // one broke.
    EXPECT_TRUE(std::holds_alternative<OverpassParseError>(result)) << c.what;
  }
}

// Unread members may repeat or have the wrong type without harm: a node's second timestamp, a
// way's two "lat" members, the string id of "Node". The same defects in a member the reader needs
// fail the reply, as the cases above show.
TEST(OverpassResponse, ReadsElementsInOrderWithTypeAnywhere) {
  OverpassResponse r = read_ok(
      R"({"version":0.6,"generator":"x","osm3s":{"a":[1,{"b":null}]},"remark":"runtime error: )"
      R"(Query timed out","elements":[)"
      R"({"id":-42,"lat":51,"lon":7.5,"type":"node","tags":{"created_by":"JOSM"},"timestamp":1,"timestamp":2},)"
      R"({"type":"relation","id":3,"members":[{"type":"way","ref":1}]},)"
      R"({"type":"Node","id":"not read"},)"
      R"({"nodes":[9223372036854775807,-42,-42],"tags":{"highway":"service","a":1},"type":"way","id":7,"lat":"x","lat":"y"},)"
      R"({"type":"way","id":8,"nodes":[],"tags":"odd"},)"
      R"({"type":"way","id":9,"nodes":[1],"tags":null},)"
      R"({"type":"node","id":1,"lat":-0,"lon":-0.0,"nodes":"dropped"})"
      "]}\n \t\r\n");
  // The count must be fatal because the lines below index up to element 6. Seven also shows that
  // unknown types keep their place in the list rather than being dropped.
  ASSERT_EQ(r.elements.size(), 7u);
  ASSERT_EQ(r.remark, "runtime error: Query timed out");

  auto& n = std::get<OsmNodeElement>(r.elements[0]);
  EXPECT_EQ(n.id, -42);
  EXPECT_EQ(n.lat, 51.0);
  EXPECT_EQ(n.lon, 7.5);
  EXPECT_TRUE(std::holds_alternative<OsmUnknownElement>(r.elements[1]));
  // Type names match by exact case, so "Node" is an unknown element and its bad id is never looked
  // at.
  EXPECT_TRUE(std::holds_alternative<OsmUnknownElement>(r.elements[2]));

  auto& w = std::get<OsmWayElement>(r.elements[3]);
  EXPECT_EQ(w.id, 7);
  // The largest signed 64-bit value is accepted, and the repeated -42 stays, so node lists are not
  // deduplicated.
  EXPECT_EQ(w.nodes, (std::vector<std::int64_t>{INT64_MAX, -42, -42}));
  ASSERT_TRUE(w.tags.has_value());
  // Comparing the dumped text also checks member order: "highway" comes before "a" as in the
  // reply, and 1 stays a number.
  EXPECT_EQ(w.tags->dump(), R"({"highway":"service","a":1})");

  auto& odd = std::get<OsmWayElement>(r.elements[4]);
  EXPECT_TRUE(odd.nodes.empty());
  // Tags are kept whatever their JSON type, here a string; judging their shape is left to the
  // consumer. Null, in the next way, counts as no tags.
  EXPECT_EQ(odd.tags, Json("odd"));
  EXPECT_FALSE(std::get<OsmWayElement>(r.elements[5]).tags.has_value());

  // "-0" is a floating number: a coordinate keeps its sign.
  auto& zero = std::get<OsmNodeElement>(r.elements[6]);
  // The sign bit is tested because -0.0 == 0.0 is true, so an equality check would pass even if
  // the sign were lost.
  EXPECT_TRUE(std::signbit(zero.lat));
  EXPECT_TRUE(std::signbit(zero.lon));
}

// A plain 0 is a good node reference although -0 is refused. The value of "x" puts an escaped
// quote right before -0, which must not be taken for the end of the string.
TEST(OverpassResponse, EmptyElementsAndStringsThatLookLikeMinusZero) {
  EXPECT_TRUE(read_ok(R"({"elements":[]})").elements.empty());
  // A "-0" inside a string is text, not a number, and is left alone.
  OverpassResponse r =
      read_ok(reply(R"({"type":"way","id":1,"nodes":[0],"tags":{"ref":"A-0","x":"\"-0"}})"));
  auto& w = std::get<OsmWayElement>(r.elements[0]);
  EXPECT_EQ(w.nodes, std::vector<std::int64_t>{0});
  EXPECT_EQ((*w.tags)["ref"], "A-0");
  EXPECT_EQ((*w.tags)["x"], "\"-0");
}

// Integers beyond the 64-bit range are well-formed JSON: where the reader skips or
// drops them they are harmless, where it reads a number they give the nearest double,
// and where it needs an integer they break the integer rule.
TEST(OverpassResponse, IntegersBeyondSixtyFourBits) {
  OverpassResponse r = read_ok(
      R"({"count":123456789012345678901234567890,"elements":[)"
      R"({"type":"node","id":1,"lat":123456789012345678901234567890,"lon":-18446744073709551616,)"
      R"("version":-99999999999999999999},)"
      R"({"type":"relation","id":99999999999999999999999,"tags":{"n":"99999999999999999999999"}}]})");
  ASSERT_EQ(r.elements.size(), 2u);
  auto& n = std::get<OsmNodeElement>(r.elements[0]);
  // Both sides round to the nearest double, so exact equality holds. The values also show that the
  // reader applies no latitude or longitude range.
  EXPECT_EQ(n.lat, 123456789012345678901234567890.0);
  EXPECT_EQ(n.lon, -18446744073709551616.0);
  EXPECT_TRUE(std::holds_alternative<OsmUnknownElement>(r.elements[1]));

  // The first id is 2^64, one past the unsigned 64-bit range; the second body has a way node one
  // below the signed minimum.
  for (const char* body : {
           R"({"elements":[{"type":"node","id":18446744073709551616,"lat":1,"lon":2}]})",
           R"({"elements":[{"type":"way","id":1,"nodes":[-9223372036854775809]}]})",
       }) {
    EXPECT_TRUE(std::holds_alternative<OverpassParseError>(parse_overpass_response(body))) << body;
  }
}

}  // namespace
}  // namespace qv::routing
