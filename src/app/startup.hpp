#pragma once

// The headless steps of program start-up: the logger, the configuration thread and
// the command table. The shell (window, web view) is started by the program entry.

#include <optional>
#include <string>
#include <string_view>

#include "app/config.hpp"
#include "app/dispatcher.hpp"

namespace qv {

// Exit status of every start-up failure.
inline constexpr int kStartupFailureStatus = 101;

// Opens the process-wide logger on "<local data>/logs/<product>.log" (stdout only when
// the local folder is unknown). Reads only the identity of the configuration document.
void init_logging(std::string_view config_document, bool to_stdout = true);

// Builds the configuration on a helper thread with an 8 MiB stack and waits for it.
// On failure returns nothing and writes the reason to standard error.
std::optional<Configuration> build_configuration_on_thread(std::string_view document,
                                                           const PageTable* pages);

// Registers the application's commands: storage, the serial GPS status and
// disconnect, and the bodies of the routing engine and the serial receiver.
void register_application_commands(Dispatcher& dispatcher);

// The status test and the disconnect, carried out on the shared serial GPS state.
void register_serial_state_commands(Dispatcher& dispatcher);

}  // namespace qv
