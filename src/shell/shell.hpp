#pragma once

// The desktop shell: the window "main", its web view on the embedded pages (served by
// the page server on the fixed loopback port), the script bridge to the dispatcher
// and the shell's own facilities under the permission list.

#include <filesystem>

#include "app/app_context.hpp"
#include "app/config.hpp"
#include "app/dispatcher.hpp"

namespace qv::shell {

struct ShellOptions {
  bool automation = false;  // let WebKitWebDriver drive the web view
  // Test machines have no cameras: WebKit's two mock video inputs stand in for them.
  // Only honoured together with `automation`, so no installed program can be told to
  // show made-up camera pictures as proof photos.
  bool mock_capture_devices = false;
  // The program file as it was at start: what a restart executes and an update replaces.
  std::filesystem::path program;
};

// Builds the shell and runs its message loop until the application exits. Wires
// `app.events` to the pages. Returns the exit status: 0 when the last window closes,
// the code of the process facility's exit, 101 when the shell cannot start (the
// reason is written to standard error).
int run_shell(const Configuration& config, const Dispatcher& dispatcher, AppContext& app,
              const ShellOptions& options, int argc, char** argv);

}  // namespace qv::shell
