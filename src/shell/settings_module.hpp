#pragma once

// The pages' settings module ("/shared/settings.js") as the page server answers it:
// the embedded file with the backend address and public key taken from the
// environment (QUORVANEL_BACKEND_URL, QUORVANEL_BACKEND_KEY) when they are set, and any
// one-line string setting `NAME` taken from QUORVANEL_SETTING_NAME when that is set.

#include <functional>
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

// Prefix of the environment variables that override one string setting each.
inline constexpr std::string_view kSettingEnvPrefix = "QUORVANEL_SETTING_";

// The value of one environment variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Replaces the value of every line of the exact form `export const NAME = "...";`
// (NAME made of A-Z, 0-9 and _) for which `lookup` answers kSettingEnvPrefix + NAME.
std::string apply_setting_overrides(std::string_view module_text, const EnvLookup& lookup);

// The module as served: the backend address and key (each when given), then the
// per-setting overrides. Nothing when no value changes the embedded text.
std::optional<std::string> served_settings_text(std::string_view module_text,
                                                const std::optional<std::string>& backend_url,
                                                const std::optional<std::string>& backend_key,
                                                const EnvLookup& lookup);

}  // namespace qv::shell
