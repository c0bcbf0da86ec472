#pragma once

// The configuration the shell is built from: identity, the main window, the page
// server, the update source, the permission list, the native side's outside
// endpoints and the table of embedded pages. Fixed at build time: the document is
// compiled into the program and turned into this object once at start-up.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_table.hpp"
#include "app/settings.hpp"

namespace qv {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;   // base64 of a minisign public-key file
  std::string ca_file;  // PEM bundle trusted instead of the system's; empty: the system's
  std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;  // "facility:set", e.g. "window:default"
};

struct Configuration {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string company_name;
  std::vector<WindowConfig> windows;
  std::string page_host = "127.0.0.1";
  std::uint16_t page_port = 0;
  UpdaterConfig updater;
  std::vector<Capability> capabilities;
  Settings settings;
  const PageTable* pages = nullptr;

  const WindowConfig* window(std::string_view label) const;
};

// Parses the configuration document. Throws std::runtime_error naming what is wrong.
Configuration parse_configuration(std::string_view document, const PageTable* pages);

// Applies environment overrides of the run-time settings:
// QUORVANEL_PAGE_PORT (the page server's port), QUORVANEL_OVERPASS_ENDPOINTS
// (comma-separated interpreter addresses), QUORVANEL_UPDATE_ENDPOINT (the one update
// manifest address), QUORVANEL_UPDATE_PUBKEY (the update key, base64 of a minisign
// public-key file) and QUORVANEL_UPDATE_CA_FILE (a PEM bundle trusted for the update
// host instead of the system's) and QUORVANEL_SERIAL_SYSFS_ROOT (the absolute folder the
// serial port listing reads instead of /sys). Throws on a malformed value.
void apply_environment(Configuration& config);

// Splits "a,b" into its non-empty parts.
std::vector<std::string> split_list(std::string_view text);

}  // namespace qv
