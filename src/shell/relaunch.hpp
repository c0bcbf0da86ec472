#pragma once

// Starts a new instance of this program (re-executes /proc/self/exe with the given
// arguments) for the process facility's restart.

#include <optional>
#include <string>
#include <vector>

namespace qv::shell {

// `args` are the full argument list, args[0] included. The new process inherits no
// descriptor beyond standard input, output and error. Returns the reason when the
// program could not be started; returns after the new program has been executed.
std::optional<std::string> relaunch_self(const std::vector<std::string>& args);

}  // namespace qv::shell
