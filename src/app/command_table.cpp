// The application's command table: every module's commands in one dispatcher.

#include "app/startup.hpp"
#include "app/storage.hpp"
#include "routing/commands/commands.hpp"
#include "serial_gps/commands.hpp"

namespace qv {

void register_application_commands(Dispatcher& dispatcher) {
  register_storage_commands(dispatcher);
  register_serial_state_commands(dispatcher);
  serial_gps::register_serial_gps_commands(dispatcher);
  routing::register_routing_commands(dispatcher);
}

}  // namespace qv
