#pragma once

namespace qv {
class Dispatcher;
}

namespace qv::serial_gps {

// Registers "list_serial_ports" and "connect_serial_gps" (both on the main thread).
// The flag commands are registered by the app itself.
void register_serial_gps_commands(Dispatcher& dispatcher);

}  // namespace qv::serial_gps
