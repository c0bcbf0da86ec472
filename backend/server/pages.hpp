#pragma once

// The pages' folder served at "/", with the same lookup rule as the shell's page
// server. shared/settings.js is answered with this server's URL and public key.

#include <string>

#include "config.hpp"
#include "http_server.hpp"

namespace qvb {

// Replaces the string values of the `export const BACKEND_URL = "...";` and
// `export const BACKEND_KEY = "...";` lines; other lines stay as they are.
std::string rewrite_settings(const std::string& source, const std::string& url,
                             const std::string& key);

void register_pages(http::Server& server, const Config& config, const std::string& api_key);

}  // namespace qvb
