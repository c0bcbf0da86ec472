#include "routing/graph/nearest_node.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numbers>

#include "routing/graph/geo.hpp"
#include "routing/graph/huge_pages.hpp"

namespace qv::routing {
namespace {

constexpr double kNoDistance = 1.7976931348623157e308;  // start of the running minimum
constexpr std::size_t kLeafSize = 32;

// The running best of the rule: smaller distance, then lower index.
struct Best {
  double distance = kNoDistance;
  NodeIndex node = 0;
  void offer(double d, NodeIndex v) {
    if (d < distance || (d == distance && v < node)) {
      distance = d;
      node = v;
    }
  }
};

// Coordinates whose sines and cosines are computed accurately and for which the
// haversine formula is the chord distance on the unit sphere.
bool regular(double lat, double lon) {
  return std::fabs(lat) <= 90.0 && std::fabs(lon) <= 540.0;  // false for NaN too
}

}  // namespace

NodeIndex nearest_node(const RoutingGraph& graph, double lat, double lon) {
  assert(graph.node_count() > 0);
  NodeIndex best = 0;
  double best_distance = kNoDistance;
  for (std::size_t v = 0; v < graph.node_count(); ++v) {
    const double d = haversine_m(lat, lon, graph.lat[v], graph.lon[v]);
    if (d < best_distance) {
      best_distance = d;
      best = static_cast<NodeIndex>(v);
    }
  }
  return best;
}

SnapIndex::SnapIndex(const RoutingGraph& graph) {
  reserve_huge(points_, graph.node_count());
  for (std::size_t v = 0; v < graph.node_count(); ++v) {
    const double lat = graph.lat[v] * kDegToRad;
    const double lon = graph.lon[v] * kDegToRad;
    if (regular(graph.lat[v], graph.lon[v])) {
      points_.push_back({std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon),
                         std::sin(lat), static_cast<NodeIndex>(v)});
    } else if (std::isfinite(graph.lat[v]) && std::isfinite(graph.lon[v])) {
      irregular_.push_back(static_cast<NodeIndex>(v));
    }
    // Non-finite coordinates give a NaN distance to every point: never the answer.
  }
  axis_.assign(points_.size(), 0);
  build(0, points_.size());
}

void SnapIndex::build(std::size_t lo, std::size_t hi) {
  if (hi - lo <= kLeafSize)
    return;
  // The split axis is the widest extent of a sample of the range: any axis keeps
  // the tree exact, a wide one keeps it shallow to search.
  double min[3] = {2, 2, 2}, max[3] = {-2, -2, -2};
  const std::size_t stride = std::max<std::size_t>(1, (hi - lo) / 256);
  for (std::size_t i = lo; i < hi; i += stride) {
    const double c[3] = {points_[i].x, points_[i].y, points_[i].z};
    for (int a = 0; a < 3; ++a) {
      min[a] = std::min(min[a], c[a]);
      max[a] = std::max(max[a], c[a]);
    }
  }
  int axis = 0;
  for (int a = 1; a < 3; ++a) {
    if (max[a] - min[a] > max[axis] - min[axis])
      axis = a;
  }
  auto key = [axis](const Point& p) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; };
  const std::size_t mid = lo + (hi - lo) / 2;
  std::nth_element(points_.begin() + static_cast<std::ptrdiff_t>(lo),
                   points_.begin() + static_cast<std::ptrdiff_t>(mid),
                   points_.begin() + static_cast<std::ptrdiff_t>(hi),
                   [&](const Point& a, const Point& b) { return key(a) < key(b); });
  axis_[mid] = static_cast<std::uint8_t>(axis);
  build(lo, mid);
  build(mid + 1, hi);
}

NodeIndex SnapIndex::nearest(const RoutingGraph& graph, double lat, double lon) const {
  assert(graph.node_count() > 0);
  if (!regular(lat, lon))
    return nearest_node(graph, lat, lon);
  Best best;
  for (NodeIndex v : irregular_)
    best.offer(haversine_m(lat, lon, graph.lat[v], graph.lon[v]), v);

  const double qlat = lat * kDegToRad, qlon = lon * kDegToRad;
  const double q[3] = {std::cos(qlat) * std::cos(qlon), std::cos(qlat) * std::sin(qlon),
                       std::sin(qlat)};
  // Squared chord within which a node can still beat or tie the best: the chord of
  // the best distance plus a margin (1e-9 rad, about 6 mm) far above rounding.
  double bound2 = std::numeric_limits<double>::infinity();
  auto update_bound = [&] {
    if (best.distance >= kNoDistance)
      return;
    const double angle = std::min(best.distance / 12742000.0 * 2.0 + 1e-9, std::numbers::pi);
    const double chord = 2.0 * std::sin(angle / 2.0) + 1e-9;
    bound2 = chord * chord;
  };
  update_bound();

  auto visit = [&](const Point& p) {
    const double dx = p.x - q[0], dy = p.y - q[1], dz = p.z - q[2];
    if (dx * dx + dy * dy + dz * dz > bound2)
      return;
    const double before = best.distance;
    const NodeIndex before_node = best.node;
    best.offer(haversine_m(lat, lon, graph.lat[p.node], graph.lon[p.node]), p.node);
    if (best.distance != before || best.node != before_node)
      update_bound();
  };

  struct Range {
    std::size_t lo, hi;
    double gap2;  // squared distance from the query to the range's side of the split
  };
  Range stack[128];
  int top = 0;
  stack[top++] = {0, points_.size(), 0.0};
  while (top > 0) {
    const Range r = stack[--top];
    if (r.gap2 > bound2)
      continue;
    if (r.hi - r.lo <= kLeafSize) {
      for (std::size_t i = r.lo; i < r.hi; ++i)
        visit(points_[i]);
      continue;
    }
    const std::size_t mid = r.lo + (r.hi - r.lo) / 2;
    const Point& m = points_[mid];
    visit(m);
    const int axis = axis_[mid];
    const double diff = q[axis] - (axis == 0 ? m.x : axis == 1 ? m.y : m.z);
    const Range left{r.lo, mid, diff > 0 ? diff * diff : 0.0};
    const Range right{mid + 1, r.hi, diff < 0 ? diff * diff : 0.0};
    // Far side first onto the stack, so the near side is searched first.
    if (diff <= 0) {
      stack[top++] = right;
      stack[top++] = left;
    } else {
      stack[top++] = left;
      stack[top++] = right;
    }
  }
  return best.node;
}

}  // namespace qv::routing
