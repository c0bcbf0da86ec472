#pragma once

// The reader thread of one connection: reads the receiver's lines, turns them into
// fixes, sends each fix as "serial-gps-position" and, when it ends (stop signal
// seen, end of stream or a read error), sends "serial-gps-disconnected" once.

#include <cstdint>
#include <memory>
#include <string>

#include "app/events.hpp"
#include "app/serial_gps_state.hpp"
#include "serial_gps/serial_port.hpp"

namespace qv::serial_gps {

inline constexpr const char* kLogTarget = "app_lib::serial_gps";
inline constexpr const char* kPositionEvent = "serial-gps-position";
inline constexpr const char* kDisconnectedEvent = "serial-gps-disconnected";
// Every fix numbered 1 or a multiple of this is logged.
inline constexpr std::uint64_t kRmcLogInterval = 60;

// Everything a reader owns, moved into its thread by the connect.
struct ReaderJob {
  EventSink events;
  SerialGpsState* state = nullptr;  // outlives every reader
  std::shared_ptr<SerialConnection> connection;
  std::string port_name;
  SerialPort port;
};

// The body of the reader thread. It tests its connection's stop signal before every
// line read, so it ends within one read time-out after the signal is set. On the way
// out it closes the port, clears the active flag when its connection is still the
// current one, sends the disconnect event and only then marks the connection ended,
// so that a waiting connect opens the port after the old reader's last event.
// The event sink must not wait for the thread that runs the commands.
void serial_gps_reader(ReaderJob job);

}  // namespace qv::serial_gps
