#pragma once

// The pages' folder served at "/", with the same lookup rule as the shell's page
// server. shared/settings.js is answered with this server's URL and public key.

#include <functional>
#include <optional>
#include <string>

#include "config.hpp"
#include "http/http_server.hpp"

namespace qvb {

// Replaces the string values of the `export const BACKEND_URL = "...";` and
// `export const BACKEND_KEY = "...";` lines; other lines stay as they are.
std::string rewrite_settings(const std::string& source, const std::string& url,
                             const std::string& key);

// Replaces the value of every `export const NAME = "...";` line (NAME of A-Z, 0-9, _)
// for which `lookup("QUORVANEL_SETTING_" + NAME)` answers a value, so that a test or a
// deployment can aim one setting elsewhere without touching the pages.
std::string apply_setting_overrides(
    const std::string& source,
    const std::function<std::optional<std::string>(const std::string&)>& lookup);

void register_pages(http::Server& server, const Config& config, const std::string& api_key);

}  // namespace qvb
