#pragma once

// The permission list applied to the shell's own facility commands ("FACILITY.COMMAND",
// such as "window.title"). A capability grants permission sets ("window:default") to
// windows by label; a facility command runs only when some capability of the calling
// window grants a set that lists it. The application's own commands are not checked.

#include <span>
#include <string>
#include <string_view>

#include "app/config.hpp"

namespace qv::shell {

// The facility commands one permission set grants; empty for an unknown set.
std::span<const std::string_view> commands_of_permission(std::string_view permission);

// True when a capability for `window_label` grants `command`.
bool command_allowed(std::span<const Capability> capabilities, std::string_view window_label,
                     std::string_view command);

// "Command NAME not allowed by ACL".
std::string not_allowed_text(std::string_view command);

}  // namespace qv::shell
