#pragma once

// Shared pieces of the native error texts.

#include <filesystem>
#include <string>

namespace qv {

// A path in quoted form: double quotes around it, every backslash and double quote
// inside escaped by a backslash.
std::string quote_path(const std::filesystem::path& path);

// The system's description of an error number followed by " (os error N)".
std::string os_error(int error_number);

}  // namespace qv
