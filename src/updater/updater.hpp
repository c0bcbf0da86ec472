#pragma once

// The update facility's two commands without the window. `check` reads the manifest
// and keeps a handle (rid) to a newer package; `install` downloads that package into a
// staged file beside the program, checks its minisign signature against the configured
// key and only then puts it in place of the program file. Both block: the shell runs
// them on the task runtime's long-task workers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/json.hpp"
#include "updater/https_get.hpp"
#include "updater/outcome.hpp"

namespace qv::updater {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // manifest addresses, tried in turn
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string ca_file;                 // PEM bundle trusted instead of the system's
  std::string current_version;         // this program's, three numbers
  std::string platform;                // the manifest's key for this build
  std::filesystem::path program;       // the file an install replaces
  std::uint64_t max_manifest_bytes = 1u << 20;
  std::uint64_t max_package_bytes = 512u << 20;
  std::chrono::milliseconds manifest_timeout{60000};
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds stall_timeout{60};
  // Progress messages are sent at most this often, each with the bytes since the last.
  std::chrono::milliseconds progress_interval{100};
};

// The package a check found, kept under its rid.
struct PendingUpdate {
  std::string version;
  std::string url;
  std::string signature;
};

// Receives the install's channel messages, {"event", "data"}, in order.
using InstallEvents = std::function<void(const Json& message)>;

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);

  // The update description (rid, currentVersion, version, date, body, rawJson) of a
  // newer version for this platform, or null.
  Outcome<Json> check(const std::vector<Header>& headers);

  // Takes the one install slot for `rid`: fails for an unknown rid or while another
  // install runs. A reservation must be followed by `install`, which frees the slot.
  Outcome<PendingUpdate> reserve_install(std::int64_t rid);

  // Downloads, verifies and installs a reserved update, sending "Started", "Progress"
  // and "Finished". On any failure the program file and its folder stay as they were.
  std::optional<Failure> install(const PendingUpdate& update, const InstallEvents& events);

  const UpdaterSettings& settings() const { return settings_; }

 private:
  std::optional<Failure> download_and_verify(const PendingUpdate& update,
                                             const InstallEvents& events);
  void warn_check_failure(const std::string& message);

  UpdaterSettings settings_;
  std::mutex mutex_;
  std::map<std::int64_t, PendingUpdate> pending_;
  std::int64_t next_rid_ = 1;
  bool installing_ = false;
  std::string last_check_warning_;
};

}  // namespace qv::updater
