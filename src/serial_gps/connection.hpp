#pragma once

// "connect_serial_gps": opens the receiver's port and starts the connection's reader
// thread. Runs on the thread that delivers the pages' commands.

#include <cstdint>
#include <functional>
#include <string>

#include "app/app_context.hpp"
#include "app/command.hpp"

namespace qv::serial_gps {

// Starts `body` on a new detached thread; throws std::system_error when the system
// refuses. A parameter so that a refusal can be tested.
using ThreadStarter = std::function<void(std::function<void()> body)>;

void start_detached_thread(std::function<void()> body);

// Fails with "Already connected" while a connection is active; otherwise waits for
// the reader of a stopped connection to release its port, opens the port (failure:
// "Failed to open NAME: TEXT") and starts the reader. A reader that cannot be started
// leaves the state inactive and the port closed.
CommandResult connect_serial_gps(AppContext& app, const std::string& port_name,
                                 std::uint32_t baud_rate,
                                 const ThreadStarter& start = start_detached_thread);

}  // namespace qv::serial_gps
