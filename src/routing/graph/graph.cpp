/*
 * Turns edges grouped by start node into the flat offset and edge arrays, either by counting them
 * in add and placing them in finish_into, or by joining ready lists.
 */
#include "routing/graph/graph.hpp"

#include <cassert>

#include "routing/graph/huge_pages.hpp"

namespace qv::routing {

void AdjacencyBuilder::add(NodeIndex from, const GraphEdge& edge) {
  assert(from < counts_.size());
  ++counts_[from];
  sources_.push_back(from);
  pending_.push_back(edge);
}

void AdjacencyBuilder::finish_into(RoutingGraph& graph) && {
  // Counting sort by start node; stable, so each list keeps its insertion order.
  graph.first_edge = {};
  reserve_huge(graph.first_edge, counts_.size() + 1);
  graph.first_edge.assign(counts_.size() + 1, 0);
  for (std::size_t v = 0; v < counts_.size(); ++v) {
    // Running sums: counts 2, 0, 1 give offsets 0, 2, 2, 3.
    graph.first_edge[v + 1] = graph.first_edge[v] + counts_[v];
  }
  // Write positions are a copy, since placing edges advances them while first_edge must keep the
  // list starts.
  std::vector<std::uint32_t> next(graph.first_edge.begin(), graph.first_edge.end() - 1);
  graph.edges = {};
  reserve_huge(graph.edges, pending_.size());
  graph.edges.assign(pending_.size(), GraphEdge{});
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    graph.edges[next[sources_[i]]++] = pending_[i];
  }
  counts_ = {};
  sources_ = {};
  pending_ = {};
}

void set_adjacency(RoutingGraph& graph, const std::vector<std::vector<GraphEdge>>& lists) {
  graph.first_edge.assign(1, 0);
  graph.edges.clear();
  for (const auto& list : lists) {
    graph.edges.insert(graph.edges.end(), list.begin(), list.end());
    graph.first_edge.push_back(static_cast<std::uint32_t>(graph.edges.size()));
  }
  // Zero lists are stored as no offsets, not a lone 0, matching what decoding a file gives.
  if (lists.empty())
    graph.first_edge.clear();
}

}  // namespace qv::routing
