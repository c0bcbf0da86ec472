#pragma once

// Starts a new instance of this program for the process facility's restart.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::shell {

// The file this process was started from, read at start-up. Later, after an update
// has been renamed over it, /proc/self/exe names the old, deleted image; the path kept
// from the start names the new program. Empty when the kernel does not tell.
std::filesystem::path running_program_path();

// Executes `program` with `args`, the full argument list, args[0] included. The new
// process inherits no descriptor beyond standard input, output and error. Returns the
// reason when the program could not be started; returns after it has been executed.
std::optional<std::string> relaunch(const std::filesystem::path& program,
                                    const std::vector<std::string>& args);

}  // namespace qv::shell
