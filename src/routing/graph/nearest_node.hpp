#pragma once
// Snapping a point to the graph node nearest to it by great-circle distance.
// Rule: the node with the smallest distance wins; of equal distances the lowest
// index; a NaN distance never wins; node 0 when no distance is finite.
#include <cstdint>
#include <vector>

#include "routing/graph/graph.hpp"

namespace qv::routing {

// The rule above by a scan of every node. @pre graph.node_count() > 0
NodeIndex nearest_node(const RoutingGraph& graph, double lat, double lon);

// The same answers as nearest_node, from a 3-d tree over the nodes' positions on the
// unit sphere. The tree only narrows the candidates: every candidate is measured
// with the same distance formula as the scan, and the pruning bound carries a
// margin far above the formula's rounding error, so ties and NaNs fall exactly as
// in the scan. Nodes whose coordinates are outside the usual ranges are kept apart
// and measured on every query; a query point outside them falls back to the scan.
class SnapIndex {
 public:
  explicit SnapIndex(const RoutingGraph& graph);
  // @pre graph is the graph the index was built from, with at least one node
  NodeIndex nearest(const RoutingGraph& graph, double lat, double lon) const;

 private:
  struct Point {
    double x, y, z;
    NodeIndex node;
  };
  std::vector<Point> points_;         // tree order: median splits, see build()
  std::vector<std::uint8_t> axis_;    // split axis at each range's median position
  std::vector<NodeIndex> irregular_;  // finite coordinates outside the usual ranges
  void build(std::size_t lo, std::size_t hi);
};

}  // namespace qv::routing
