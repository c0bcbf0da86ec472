#pragma once

// The shell's own facility commands, called by the pages as "FACILITY.COMMAND"
// through the same bridge as the application's commands: the process facility (exit,
// restart), the update facility (update_commands.hpp), the event facility's listen, and
// read-only queries of the window and the web view. The caller has checked the
// permission list already.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/command.hpp"
#include "app/config.hpp"
#include "app/json.hpp"
#include "shell/script_bridge.hpp"

namespace qv {
class TaskRuntime;
namespace updater {
class Updater;
}
}  // namespace qv

namespace qv::shell {

struct FacilityContext {
  const Configuration* config = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string window_label;
  // Ends the program with a status once the current reply has gone out.
  std::function<void(int status)> exit;
  // Starts a new instance and ends this one; the reason when the new one cannot start.
  std::function<std::optional<std::string>()> restart;
  // Streams messages to a channel a page passed as an argument (see channel_argument).
  ChannelSender send_channel;
  // The update facility's work and the workers it runs on.
  std::shared_ptr<updater::Updater> updater;
  TaskRuntime* tasks = nullptr;
};

// Runs one facility command and answers through `respond`. Returns false when the
// shell has no such command. `page` is the calling page, for channel arguments.
bool run_facility_command(const FacilityContext& context, const std::string& name, const Json& args,
                          std::uint64_t page, const Responder& respond);

// The channel passed as argument `key` ({"__qvChannel": id}), or nothing.
std::optional<ChannelTarget> channel_argument(const Json& args, const std::string& key,
                                              std::uint64_t page);

}  // namespace qv::shell
