#pragma once
// The routing graph file ("QVGRAPH2"): one file per route in the app data folder's
// "routing-graphs" folder. All integers little-endian, every f64 its IEEE bit
// pattern, no gaps, no trailer:
//   magic | u64 A, A f64 lat | u64 B, B f64 lon |
//   u64 C, C x (u64 m, m x 24-byte edge: six u32 in field order) |
//   u64 K, K x (u64 L, L bytes UTF-8)
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "routing/graph/graph.hpp"

namespace qv {
struct AppContext;
}

namespace qv::routing {

// The whole file image (magic included), or "Serialize error: {}".
std::variant<std::vector<std::uint8_t>, std::string> encode_routing_graph(
    const RoutingGraph& graph);

// A new graph from a file's bytes, or the failure text the command returns
// unchanged (the re-sync text, "Deserialize error: ..."). A file that breaks the
// graph invariants fails with "Deserialize error: invalid graph: ...".
std::variant<RoutingGraph, std::string> decode_routing_graph(std::span<const std::uint8_t> bytes);

// Reads the whole file at `path` and decodes it; the bytes are released before
// the graph is returned. Failures: "Graph not found: {}" with the system's error
// text when the file cannot be read, else the texts of decode_routing_graph.
std::variant<RoutingGraph, std::string> load_routing_graph(const std::filesystem::path& path);

// "<app data>/routing-graphs/<route number>.bin", creating the folder on the way;
// or "No app data dir: {}" / "mkdir error: {}".
std::variant<std::filesystem::path, std::string> routing_graph_path(const AppContext& app,
                                                                    std::int32_t route_number);

// Whether the route's file starts with GRAPH_MAGIC. Never fails; reads 8 bytes.
bool has_routing_graph(const AppContext& app, std::int32_t route_number) noexcept;

// Replaces the file at `path` with `bytes` whole: written to a temporary file in the
// same folder, flushed to disk and renamed over the target, so a failure or a crash
// never leaves a torn file and the previous file survives a failed write. Returns
// the system's one-line error text on failure (the caller adds "Write error: ").
std::optional<std::string> write_routing_graph_file(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes);

}  // namespace qv::routing
