#pragma once

// The body of "build_routing_graph": downloads the drivable roads of a box, builds
// the route's road graph, writes the route's graph file and makes that graph the
// cached one. Replies {nodes, edges, file_bytes} or a failure text.

#include "app/app_context.hpp"
#include "app/args.hpp"
#include "app/command.hpp"
#include "routing/commands/graph_cache.hpp"
#include "routing/osm/overpass_download.hpp"

namespace qv::routing {

inline constexpr const char* kNoDrivableRoadsText = "No drivable roads in this area";

// The download's endpoints and limits as the application settings give them.
OverpassFetchOptions fetch_options_from(const Settings& settings);

// Reads "routeNumber", "south", "west", "north" and "east" in this order, then
// downloads, builds, writes the file and swaps the graph into `cache`. Runs on a
// worker of the task runtime and holds it for the whole download (at most six
// requests and 7 s of waits): the dispatcher answers a task with its body's return
// value, so the body cannot hand its reply to another thread. The pool keeps at
// least four workers, so one build leaves three for route requests.
// Safe to call from any thread.
CommandResult build_routing_graph(GraphCacheCell& cache, const AppContext& app,
                                  const ArgReader& args);

}  // namespace qv::routing
