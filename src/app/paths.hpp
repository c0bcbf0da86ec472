#pragma once

// The application's folders: the app data folder (roaming data: the three storage
// files and the routing graphs) and the local data folder (logs, web view profile).

#include <filesystem>
#include <string>
#include <variant>

namespace qv {

// A folder, or the text of why it cannot be determined.
using DirResult = std::variant<std::filesystem::path, std::string>;

// $XDG_DATA_HOME (default ~/.local/share) joined with the identifier. Not created.
DirResult app_data_dir(const std::string& identifier);

// $XDG_STATE_HOME (default ~/.local/state) joined with the identifier. Not created.
DirResult local_data_dir(const std::string& identifier);

}  // namespace qv
