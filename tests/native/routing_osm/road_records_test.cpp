// Road records: direction rules, speed limits and the texts kept from way tags.

#include "routing/osm/road_records.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qv::routing {
namespace {

// Null tags leave the optional unset, which differs from tags that are present but of the wrong
// type. The id is fixed at 1.
OsmElement way(Json tags, std::vector<std::int64_t> nodes = {1, 2}) {
  OsmWayElement w;
  w.id = 1;
  w.nodes = std::move(nodes);
  if (!tags.is_null())
    w.tags = std::move(tags);
  return w;
}

// A roundabout is Forward whatever "oneway" says, even "-1" or "no". Both tags are matched
// exactly, without trimming or case folding, and unknown text means Both.
TEST(RoadRecords, OnewayRule) {
  struct Case {
    const char* oneway;
    const char* junction;
    Oneway expected;
  };
  const Case cases[] = {
      {"yes", nullptr, Oneway::Forward},     {"1", nullptr, Oneway::Forward},
      {"true", nullptr, Oneway::Forward},    {"-1", nullptr, Oneway::Reverse},
      {"reverse", nullptr, Oneway::Reverse}, {"-1", "roundabout", Oneway::Forward},
      {"no", "roundabout", Oneway::Forward}, {nullptr, "roundabout", Oneway::Forward},
      {"YES", nullptr, Oneway::Both},        {"True", nullptr, Oneway::Both},
      {" yes", nullptr, Oneway::Both},       {"alternating", nullptr, Oneway::Both},
      {"reversible", nullptr, Oneway::Both}, {nullptr, "Roundabout", Oneway::Both},
      {nullptr, nullptr, Oneway::Both},
  };
  for (const Case& c : cases) {
    std::string o = c.oneway ? c.oneway : "", j = c.junction ? c.junction : "";
    // A null pointer stands for a missing tag. The strings are needed because the function takes
    // pointers to std::string, and they must outlive the call.
    EXPECT_EQ(oneway_from_tags(c.oneway ? &o : nullptr, c.junction ? &j : nullptr), c.expected)
        << (c.oneway ? c.oneway : "-") << " / " << (c.junction ? c.junction : "-");
  }
}

// Outer white space is trimmed, units are case-sensitive, and the whole text must be used up, so
// "50;30" gives nothing. The number's range is not limited: negative and infinite speeds pass
// through.
TEST(RoadRecords, MaxspeedForms) {
  // Miles per hour for one km/h: "50" becomes 50 * 0.621371 = 31.06855.
  const double kmh = 0.621371;
  struct Case {
    const char* text;
    std::optional<double> mph;
  };
  const Case cases[] = {
      {" 40 mph ", 40},
      {"30mph", 30},
      {"50 km/h", 50 * kmh},
      {"50km/h", 50 * kmh},
      {"50kmh", 50 * kmh},
      {"50 kmh", 50 * kmh},
      {"50", 50 * kmh},  // a bare number is km/h
      {"1e2", 100 * kmh},
      {"-20", -20 * kmh},
      {"0", 0},
      {"+7.5", 7.5 * kmh},
      {".5", 0.5 * kmh},
      {"5.", 5 * kmh},
      {"\xC2\xA0"
       "60\xE3\x80\x80",
       60 * kmh},  // no-break space and ideographic space trimmed
      {"inf", INFINITY},
      {"MPH", std::nullopt},
      {"50 MPH", std::nullopt},
      {"50 KM/H", std::nullopt},
      {"km/h", std::nullopt},
      {"mph", std::nullopt},
      {"50;30", std::nullopt},
      {"DE:urban", std::nullopt},
      {"none", std::nullopt},
      {"signals", std::nullopt},
      {"walk", std::nullopt},
      {"5 0", std::nullopt},
      {"1,000", std::nullopt},
      {"1e", std::nullopt},
      {"", std::nullopt},
      {"nan(1)", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<double> got = maxspeed_to_mph(c.text);
    // This check is fatal so that the comparison below never dereferences an empty expected value.
    ASSERT_EQ(got.has_value(), c.mph.has_value()) << "'" << c.text << "'";
    if (got) {
      // Allows a few units in the last place, since the conversion may round differently from the
      // table; equal infinities pass too.
      EXPECT_DOUBLE_EQ(*got, *c.mph) << "'" << c.text << "'";
    }
  }
  // NaN never equals itself, so it cannot be a row in the table.
  EXPECT_TRUE(std::isnan(*maxspeed_to_mph("NaN")));
  // A number too large for a double becomes infinity instead of being refused.
  EXPECT_EQ(*maxspeed_to_mph("1e400"), INFINITY);
}

// Nodes and ways are filtered separately, each keeping its input order. A way survives only if
// "highway" is a non-empty string.
TEST(RoadRecords, ExtractKeepsNodesAndHighwayWays) {
  std::vector<OsmElement> elements;
  elements.push_back(OsmNodeElement{5, 1.5, 2.5});
  elements.push_back(OsmUnknownElement{});
  elements.push_back(OsmNodeElement{5, 3.5, 4.5});
  elements.push_back(way(nullptr));                    // no tags
  elements.push_back(way(Json("highway")));            // tags not an object
  elements.push_back(way(Json{{"name", "x"}}));        // no highway
  elements.push_back(way(Json{{"highway", ""}}));      // empty highway
  elements.push_back(way(Json{{"highway", 3}}));       // highway a number
  elements.push_back(way(Json{{"highway", "footway"},  // kept: any text
                              {"name", 12},
                              {"ref", "B 3"},
                              {"junction", "roundabout"},
                              {"oneway", "-1"},
                              {"maxspeed", 50}},  // not a string
                         {7}));
  // A single space is not empty, so this way is kept untrimmed, and so is its empty node list.
  elements.push_back(way(Json{{"highway", " "}, {"name", "Main"}, {"maxspeed", "30 mph"}}, {}));

  RoadRecords r = extract_nodes_and_ways(std::move(elements));
  // Both nodes have id 5, and duplicates are not merged: 1.5 below comes from the first, 4.5 from
  // the second.
  ASSERT_EQ(r.nodes.size(), 2u);
  EXPECT_EQ(r.nodes[0].lat, 1.5);
  EXPECT_EQ(r.nodes[1].lon, 4.5);
  ASSERT_EQ(r.ways.size(), 2u);
  const WayRecord& a = r.ways[0];
  EXPECT_EQ(a.highway, "footway");
  // The number 12 is not text, so the name is left empty, just as the numeric "maxspeed" gives no
  // speed.
  EXPECT_EQ(a.name, "");
  EXPECT_EQ(a.ref, "B 3");
  EXPECT_EQ(a.junction, "roundabout");
  EXPECT_EQ(a.oneway, Oneway::Forward);
  EXPECT_FALSE(a.maxspeed_mph.has_value());
  EXPECT_EQ(a.nodes, std::vector<std::int64_t>{7});
  const WayRecord& b = r.ways[1];
  EXPECT_EQ(b.highway, " ");
  EXPECT_EQ(b.name, "Main");
  // A value in mph is taken without conversion, so exact equality is fine.
  EXPECT_EQ(b.maxspeed_mph, 30.0);
  EXPECT_TRUE(b.nodes.empty());
}

}  // namespace
}  // namespace qv::routing
