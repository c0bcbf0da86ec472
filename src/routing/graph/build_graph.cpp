/*
 * Converts downloaded road records into a routing graph whose edges carry travel times in
 * milliseconds. Nodes keep their list position as index, and a hash map translates the ids named
 * by ways into those indices. Each way then supplies a speed and interned texts, and each pair of
 * neighbouring nodes becomes one or two directed edges collected by the adjacency builder. Nodes
 * must be loaded before ways, because edge lengths are computed from the stored coordinates.
 */
#include "routing/graph/build_graph.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "routing/graph/geo.hpp"
#include "routing/graph/huge_pages.hpp"

namespace qv::routing {
namespace {

constexpr double kMpsPerMph = 0.44704;

// OSM node id -> node index: open addressing with linear probing in one flat array
// at most half full. A city's hundreds of thousands of ids then cost one contiguous
// allocation instead of a heap node each, and a lookup touches one cache line.
class NodeIdMap {
 public:
  // The capacity is a power of two so that mask_ can wrap a probe and shift_ can keep just enough
  // high bits. For 100 nodes it is 256, giving a mask of 255 and a shift of 56.
  explicit NodeIdMap(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < 2 * count)
      capacity *= 2;
    reserve_huge(slots_, capacity);
    slots_.assign(capacity, Slot{0, kEmpty});
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  }
  // A repeated id is overwritten: the later node wins.
  void put(std::int64_t id, NodeIndex index) {
    std::size_t i = home(id);
    while (slots_[i].index != kEmpty && slots_[i].id != id)
      i = (i + 1) & mask_;
    slots_[i] = Slot{id, index};
  }
  // Returns null for an unknown id. The probe may stop at the first empty slot because entries are
  // never removed, and it always meets one because at least half the slots stay empty.
  const NodeIndex* find(std::int64_t id) const {
    for (std::size_t i = home(id);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.index == kEmpty)
        return nullptr;
      if (slot.id == id)
        return &slot.index;
    }
  }

 private:
  // Node indices stop below this: a node list cannot reach 2^32 entries within the
  // reply size cap.
  static constexpr NodeIndex kEmpty = std::numeric_limits<NodeIndex>::max();
  struct Slot {
    std::int64_t id;
    NodeIndex index;
  };
  std::size_t home(std::int64_t id) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ULL) >>
                                    shift_) &
           mask_;
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
};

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
  // Any class not in the table, an empty one included, gets 25 mph, about 11.18 m/s.
  return 25 * kMpsPerMph;
}

std::uint32_t StringInterner::intern_string(const std::string& text) {
  if (text.empty())
    return 0;
  // The id is the position the text takes if it is new; a known text keeps its first id.
  auto [it, inserted] = ids_.try_emplace(text, static_cast<std::uint32_t>(strings_.size()));
  if (inserted)
    strings_.push_back(text);
  return it->second;
}

std::uint32_t travel_time_ms(double distance_m, double speed_mps) noexcept {
  // The limits are tested before the cast, as converting an out-of-range double to an integer is
  // undefined. 100 m at 11.176 m/s gives 8947 after truncation; a zero speed over a positive
  // distance gives infinity and is capped, while zero over zero is NaN and becomes 0.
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
  NodeIdMap index_of(n);
  reserve_huge(graph.lat, n);
  reserve_huge(graph.lon, n);
  for (std::size_t i = 0; i < n; ++i) {
    // A repeated id still takes its own place in lat and lon, so indices stay equal to list
    // positions; ways resolve to the later copy.
    index_of.put(nodes[i].id, static_cast<NodeIndex>(i));
    graph.lat.push_back(nodes[i].lat);
    graph.lon.push_back(nodes[i].lon);
  }

  // Entry 0 must be the empty string, since the interner returns 0 for empty text without storing
  // it.
  graph.strings.assign(1, std::string());
  StringInterner interner(graph.strings);
  AdjacencyBuilder adjacency(n);
  std::size_t edge_bound = 0;  // exact unless a way has node ids missing from the list
  for (const WayRecord& way : ways) {
    // The size test keeps an empty way from wrapping the unsigned subtraction. A two-way road of
    // four nodes counts 3 × 2 = 6 edges.
    if (way.nodes.size() >= 2)
      edge_bound += (way.nodes.size() - 1) * (way.oneway == Oneway::Both ? 2 : 1);
  }
  adjacency.reserve(edge_bound);
  for (const WayRecord& way : ways) {
    const double speed =
        way.maxspeed_mph ? *way.maxspeed_mph * kMpsPerMph : default_speed_mps(way.highway);
    // One edge value serves the whole way: the text ids stay fixed, while time and target are set
    // again for each segment.
    GraphEdge edge;
    edge.name_id = interner.intern_string(way.name);
    edge.ref_id = interner.intern_string(way.ref);
    edge.highway_id = interner.intern_string(way.highway);
    edge.junction_id = interner.intern_string(way.junction);

    // A missing node drops the segments on both sides of it and is not bridged: for A, B, C with B
    // unknown, no A to C edge is made.
    for (std::size_t k = 0; k + 1 < way.nodes.size(); ++k) {
      const NodeIndex* a = index_of.find(way.nodes[k]);
      if (a == nullptr)
        continue;
      const NodeIndex* b = index_of.find(way.nodes[k + 1]);
      if (b == nullptr)
        continue;
      const NodeIndex u = *a;
      const NodeIndex v = *b;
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
        // Travel is allowed only against the listed node order, so the edge leaves v and ends at
        // u.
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
