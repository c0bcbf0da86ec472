#pragma once

namespace qv {
class Dispatcher;
}

namespace qv::routing {

// Registers "has_routing_graph" (main thread), "compute_local_route" and
// "build_routing_graph" (both tasks).
void register_routing_commands(Dispatcher& dispatcher);

}  // namespace qv::routing
