#pragma once

// The pages' settings module ("/shared/settings.js") as the page server answers it:
// the embedded file with the backend address and public key taken from the
// environment (QUORVANEL_BACKEND_URL, QUORVANEL_BACKEND_KEY) when they are set.

#include <optional>
#include <string>
#include <string_view>

namespace qv::shell {

inline constexpr std::string_view kSettingsModuleKey = "/shared/settings.js";

// Replaces the string value of every line of the exact form
// `export const NAME = "...";` with `value` (JSON-escaped). Other lines stay as they are.
std::string replace_string_constant(std::string_view module_text, std::string_view name,
                                    std::string_view value);

// The module with BACKEND_URL and BACKEND_KEY replaced by the given values (each only
// when given).
std::string rewrite_settings_module(std::string_view module_text,
                                    const std::optional<std::string>& backend_url,
                                    const std::optional<std::string>& backend_key);

}  // namespace qv::shell
