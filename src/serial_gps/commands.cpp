/*
 * Binds the two serial port commands to the dispatcher: each handler takes what it needs from the
 * arguments or the app and hands the work on, and what comes back is the command's reply.
 */
#include "serial_gps/commands.hpp"

#include "app/dispatcher.hpp"
#include "serial_gps/connection.hpp"
#include "serial_gps/port_listing.hpp"

namespace qv::serial_gps {

void register_serial_gps_commands(Dispatcher& d) {
  d.add("list_serial_ports",
        CommandSpec{RunsOn::kMainThread, [](const ArgReader&, AppContext& app) -> CommandResult {
                      // The root is read from the settings when the command runs, not when it is
                      // registered.
                      return serial_port_entries_json(
                          list_serial_ports(app.settings.serial_sysfs_root));
                    }});
  d.add("connect_serial_gps",
        CommandSpec{RunsOn::kMainThread, [](const ArgReader& args, AppContext& app) {
                      std::string port_name = args.text("portName");
                      std::uint32_t baud_rate = args.u32("baudRate");
                      return connect_serial_gps(app, port_name, baud_rate);
                    }});
}

}  // namespace qv::serial_gps
