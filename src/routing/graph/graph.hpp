#pragma once
// The road graph of one route's area: numbered nodes with coordinates, directed
// edges with travel times, and one table of road texts the edges point into.
//
// Invariants of a well-formed graph (graph construction always produces them, and
// the decoder refuses a file that breaks them):
//   1. lat, lon and the adjacency have the same length N (the node count; may be 0).
//   2. Every edge target is less than N.
//   3. Every text id of an edge is less than strings.size().
//   4. strings[0] is the empty text ("no value").
// A graph never changes after it is made.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "routing/graph/huge_pages.hpp"

namespace qv::routing {

// Position of a node in the node lists of a RoutingGraph.
using NodeIndex = std::uint32_t;

// "QVGRAPH2" read as one little-endian 64-bit word: the first 8 bytes of a graph file.
inline constexpr std::uint64_t GRAPH_MAGIC = 0x3248504152475651ULL;

// One directed edge; its start is the node whose edge list holds it.
struct GraphEdge {
  NodeIndex target = 0;
  std::uint32_t time_ms = 0;  // travel time along the edge, milliseconds
  std::uint32_t name_id = 0;  // text ids into RoutingGraph::strings
  std::uint32_t ref_id = 0;
  std::uint32_t highway_id = 0;
  std::uint32_t junction_id = 0;

  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

// The adjacency is kept as flat arrays rather than one vector per node: the edges
// of list v are edges[first_edge[v] .. first_edge[v + 1]), in the order in which
// they were added. first_edge holds (number of lists + 1) offsets starting at 0 and
// ending at edges.size(), or is empty when there are no lists at all.
struct RoutingGraph {
  std::vector<double> lat;  // degrees, by node index; stored unchanged (NaN passes)
  std::vector<double> lon;  // degrees, by node index
  std::vector<std::uint32_t> first_edge;
  std::vector<GraphEdge> edges;
  std::vector<std::string> strings;  // UTF-8 texts; entry 0 is the empty text

  std::size_t node_count() const noexcept { return lat.size(); }
  // Number of per-node edge lists (N in a well-formed graph).
  std::size_t adjacency_size() const noexcept {
    return first_edge.empty() ? 0 : first_edge.size() - 1;
  }
  std::size_t edge_count() const noexcept { return edges.size(); }
  // The outgoing edges of node v. @pre v < adjacency_size()
  std::span<const GraphEdge> out_edges(NodeIndex v) const noexcept {
    return {edges.data() + first_edge[v], edges.data() + first_edge[v + 1]};
  }

  friend bool operator==(const RoutingGraph&, const RoutingGraph&) = default;
};

// Collects edges in any order of start nodes and lays them out as the flat
// adjacency, keeping for each start node the order in which its edges were added.
// Use: AdjacencyBuilder b(n); b.add(u, edge)...; std::move(b).finish_into(graph).
class AdjacencyBuilder {
 public:
  explicit AdjacencyBuilder(std::size_t list_count) : counts_(list_count, 0) {}
  // Appends an edge to the list of `from`. @pre from < list_count
  void add(NodeIndex from, const GraphEdge& edge);
  // Room for `edges` edges in all, so that a large build does not regrow its lists.
  void reserve(std::size_t edges) {
    reserve_huge(sources_, edges);
    reserve_huge(pending_, edges);
  }
  // Fills graph.first_edge and graph.edges (replacing them); the builder is spent.
  void finish_into(RoutingGraph& graph) &&;

 private:
  std::vector<std::uint32_t> counts_;
  std::vector<NodeIndex> sources_;
  std::vector<GraphEdge> pending_;
};

// The flat adjacency of per-node edge lists (small graphs, tests).
void set_adjacency(RoutingGraph& graph, const std::vector<std::vector<GraphEdge>>& lists);

}  // namespace qv::routing
