/*
 * Binds three routing command names to their bodies through captureless lambdas, which receive the
 * arguments and the application context from the dispatcher. The two commands that use a graph
 * share the process-wide GRAPH_CACHE, so a graph swapped in by a build is the one later route
 * requests find.
 */
#include "routing/commands/commands.hpp"

#include "app/dispatcher.hpp"
#include "routing/commands/build_routing_graph.hpp"
#include "routing/commands/graph_cache.hpp"
#include "routing/commands/local_route.hpp"
#include "routing/graph/graph_file.hpp"

namespace qv::routing {

void register_routing_commands(Dispatcher& dispatcher) {
  dispatcher.add("has_routing_graph",
                 {RunsOn::kMainThread, [](const ArgReader& args, AppContext& app) -> CommandResult {
                    return Json(has_routing_graph(app, args.i32("routeNumber")));
                  }});
  dispatcher.add("compute_local_route",
                 {RunsOn::kTask, [](const ArgReader& args, AppContext& app) -> CommandResult {
                    return compute_local_route(GRAPH_CACHE, app, args);
                  }});
  dispatcher.add("build_routing_graph",
                 {RunsOn::kLongTask, [](const ArgReader& args, AppContext& app) -> CommandResult {
                    return build_routing_graph(GRAPH_CACHE, app, args);
                  }});
}

}  // namespace qv::routing
