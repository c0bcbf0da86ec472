#pragma once

// The three small files the pages keep in the app data folder: the team session,
// the launcher cache (both opaque JSON text) and the location buffer (one JSON row
// per line). All eight operations run on the main thread, one at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "app/command.hpp"

namespace qv {

inline constexpr const char* kTeamSessionFile = "team-session.json";
inline constexpr const char* kLauncherCacheFile = "launcher-cache.json";
inline constexpr const char* kLocationBufferFile = "location-buffer.ndjson";

// Resolves the app data folder and creates it with its parents; the error is the
// text the page receives ("app_data_dir unavailable: ..." or "mkdir ...").
std::variant<std::filesystem::path, std::string> ensure_app_data_dir(const std::string& identifier);

// The whole text of a JSON file, or nothing on any failure (missing, unreadable,
// not valid UTF-8).
std::optional<std::string> read_json_file(const std::string& identifier, const char* file);
// Replaces the file's content with `text`, through a temporary file and a rename in
// the same folder, so that a crash never leaves a torn file. Mode 0600.
std::optional<CommandError> write_json_file(const std::string& identifier, const char* file,
                                            const std::string& text);
// Deletes the file; a file that does not exist is not an error.
std::optional<CommandError> clear_file(const std::string& identifier, const char* file);

std::variant<std::string, CommandError> read_location_buffer(const std::string& identifier);
std::optional<CommandError> append_location_buffer(const std::string& identifier,
                                                   const std::string& json_line);

class Dispatcher;
// Registers the eight storage commands.
void register_storage_commands(Dispatcher& dispatcher);

}  // namespace qv
