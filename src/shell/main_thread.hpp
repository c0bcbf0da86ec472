#pragma once

// Hands work to the GTK main thread, where the window and the web view live.

#include <functional>

namespace qv::shell {

// Runs `work` on the main thread: at once when called there, otherwise from the main
// loop's next idle turn. Work posted after the loop has ended never runs.
void run_on_main(std::function<void()> work);

}  // namespace qv::shell
