/*
 * Takes a connect request through the refusal checks, the wait for the previous reader, the
 * opening of the port and the start of the thread, in that order. Once the thread has started, the
 * job belongs to the reader, and later trouble shows only in its events and log lines, not in this
 * reply.
 */
#include "serial_gps/connection.hpp"

#include <memory>
#include <system_error>
#include <thread>
#include <variant>

#include "app/logging.hpp"
#include "serial_gps/reader.hpp"

namespace qv::serial_gps {

void start_detached_thread(std::function<void()> body) {
  // Nothing joins the thread; a later connect learns through the connection state that the reader
  // is done.
  std::thread(std::move(body)).detach();
}

CommandResult connect_serial_gps(AppContext& app, const std::string& port_name,
                                 std::uint32_t baud_rate, const ThreadStarter& start) {
  log_info(kLogTarget,
           "connect_serial_gps: port=" + port_name + " baud=" + std::to_string(baud_rate));
  if (app.serial == nullptr)
    return CommandError{"Failed to open " + port_name + ": no serial GPS state"};
  SerialGpsState& state = *app.serial;
  if (state.active()) {
    log_warn(kLogTarget, "connect_serial_gps: already connected, rejecting");
    return CommandError{"Already connected"};
  }
  // A stopped reader may still hold the port for up to one read time-out.
  state.wait_previous_reader();

  auto opened = SerialPort::open(port_name, baud_rate);
  if (auto* error = std::get_if<std::string>(&opened)) {
    std::string message = "Failed to open " + port_name + ": " + *error;
    log_error(kLogTarget, "connect_serial_gps: " + message);
    return CommandError{message};
  }
  log_info(kLogTarget, "connect_serial_gps: port opened successfully");

  // std::function needs a copyable callable. Copying the lambda copies only this pointer, so the
  // open port itself is not duplicated.
  auto job =
      std::make_shared<ReaderJob>(ReaderJob{app.events, &state, state.begin_connection(), port_name,
                                            std::move(std::get<SerialPort>(opened))});
  // Taken before the start, because the thread's lambda moves the job's contents out.
  std::shared_ptr<SerialConnection> connection = job->connection;
  try {
    start([job] { serial_gps_reader(std::move(*job)); });
  } catch (const std::exception& e) {
    // The port is closed first, so it is already free when the state lets another connect in.
    job->port.close();
    state.abandon(connection);
    std::string message = "Failed to start the reader for " + port_name + ": " + e.what();
    log_error(kLogTarget, "connect_serial_gps: " + message);
    return CommandError{message};
  }
  return Json(nullptr);
}

}  // namespace qv::serial_gps
