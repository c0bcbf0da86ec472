/*
 * Decides whether a window may run a command by joining the capabilities passed in with constant
 * tables compiled in here. command_allowed picks the capabilities that list the window, expands
 * their permission names through commands_of_permission and searches the result for the command.
 * Nothing is kept between calls, and whatever finds no match is refused.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <array>

namespace qv::shell {
namespace {

using namespace std::string_view_literals;

// Only commands this shell carries are listed: a set grants nothing it cannot run.
// The path, image, resources, menu and tray facilities have no commands here.
constexpr std::array kEventDefault{"event.listen"sv, "event.unlisten"sv};
constexpr std::array kWindowDefault{"window.title"sv,          "window.inner_size"sv,
                                    "window.outer_size"sv,     "window.scale_factor"sv,
                                    "window.is_maximized"sv,   "window.is_visible"sv,
                                    "window.toggle_maximize"sv};
constexpr std::array kWebviewDefault{"webview.list"sv, "webview.size"sv};
constexpr std::array kAppDefault{"app.version"sv, "app.name"sv, "app.identifier"sv};
constexpr std::array kUpdaterDefault{"updater.check"sv, "updater.download_and_install"sv};
constexpr std::array kProcessDefault{"process.exit"sv, "process.restart"sv};

struct PermissionSet {
  std::string_view name;
  std::span<const std::string_view> commands;
};

// Non-empty spans view the static arrays above, so what commands_of_permission returns stays valid
// for the whole run. A {} entry gives the same empty answer as an unknown name.
constexpr std::array kPermissionSets{
    PermissionSet{"event:default", kEventDefault},
    PermissionSet{"window:default", kWindowDefault},
    PermissionSet{"webview:default", kWebviewDefault},
    PermissionSet{"app:default", kAppDefault},
    PermissionSet{"updater:default", kUpdaterDefault},
    PermissionSet{"process:default", kProcessDefault},
    PermissionSet{"path:default", {}},
    PermissionSet{"image:default", {}},
    PermissionSet{"resources:default", {}},
    PermissionSet{"menu:default", {}},
    PermissionSet{"tray:default", {}},
};

}  // namespace

std::span<const std::string_view> commands_of_permission(std::string_view permission) {
  for (const PermissionSet& set : kPermissionSets) {
    if (set.name == permission)
      return set.commands;
  }
  return {};
}

bool command_allowed(std::span<const Capability> capabilities, std::string_view window_label,
                     std::string_view command) {
  for (const Capability& capability : capabilities) {
    // Labels are compared exactly: "*" is no wildcard here.
    if (std::find(capability.windows.begin(), capability.windows.end(), window_label) ==
        capability.windows.end()) {
      continue;
    }
    for (const std::string& permission : capability.permissions) {
      const auto granted = commands_of_permission(permission);
      // With only "app:default" granted, "app.name" is found here, while "window.title" is not and
      // the search moves on. Grants only add up: no entry can take back what another gives.
      if (std::find(granted.begin(), granted.end(), command) != granted.end())
        return true;
    }
  }
  return false;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace qv::shell
