/*
 * Picks an absolute base folder from the environment, the XDG variable before HOME, and appends
 * the identifier without touching the disk.
 */
#include "app/paths.hpp"

#include <cstdlib>

namespace qv {
namespace {

DirResult xdg_dir(const char* variable, const char* fallback_below_home,
                  const std::string& identifier) {
  // An XDG variable counts only when it holds an absolute path.
  if (const char* value = std::getenv(variable); value && value[0] == '/') {
    return std::filesystem::path(value) / identifier;
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / fallback_below_home / identifier;
  }
  // Spelled as std::string because a bare literal converts to either alternative of DirResult,
  // which would leave the variant's choice ambiguous.
  return std::string("app_data_dir unavailable: unknown path");
}

}  // namespace

DirResult app_data_dir(const std::string& identifier) {
  return xdg_dir("XDG_DATA_HOME", ".local/share", identifier);
}

DirResult local_data_dir(const std::string& identifier) {
  return xdg_dir("XDG_STATE_HOME", ".local/state", identifier);
}

}  // namespace qv
