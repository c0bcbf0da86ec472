#pragma once

// The update facility's commands as the pages call them: "updater.check" (`headers`)
// and "updater.download_and_install" (`onEvent`, `rid`). Arguments are read and the
// install slot taken on the main thread; the network and file work runs on the task
// runtime's long-task workers and answers through the responder, so the window never
// waits on a download.

#include <cstdint>
#include <string>

#include "app/command.hpp"
#include "app/json.hpp"

namespace qv::shell {

struct FacilityContext;

// Returns false when `name` is no update command.
bool run_update_command(const FacilityContext& context, const std::string& name, const Json& args,
                        std::uint64_t page, const Responder& respond);

}  // namespace qv::shell
