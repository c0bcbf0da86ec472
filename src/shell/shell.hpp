#pragma once

// The desktop shell: the window "main", its web view on the embedded pages, the
// script bridge to the dispatcher and the shell's own facilities.

#include "app/app_context.hpp"
#include "app/config.hpp"
#include "app/dispatcher.hpp"

namespace qv::shell {

struct ShellOptions {
  bool automation = false;  // let WebKitWebDriver drive the web view
};

// Builds the shell and runs its message loop until the application exits. Returns
// the exit status.
int run_shell(const Configuration& config, const Dispatcher& dispatcher, AppContext& app,
              const ShellOptions& options, int argc, char** argv);

}  // namespace qv::shell
