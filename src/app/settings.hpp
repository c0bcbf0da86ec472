#pragma once

// Run-time settings of the native side that are not fixed at build time: outside
// endpoints and limits. Defaults come from the configuration document; the
// environment (and the test tools' flags) may override them.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace qv {

struct Settings {
  // Overpass interpreter endpoints, tried in turn.
  std::vector<std::string> overpass_endpoints;
  // Largest Overpass reply body accepted, in bytes.
  std::size_t overpass_max_body_bytes = 512u * 1024u * 1024u;
  // Time limit of one Overpass request.
  std::chrono::milliseconds overpass_timeout{120000};
  // Where the serial port listing reads the kernel's device tree; tests point it at a
  // fixture tree so that a pseudo-terminal is listed like a receiver.
  std::filesystem::path serial_sysfs_root = "/sys";
};

}  // namespace qv
