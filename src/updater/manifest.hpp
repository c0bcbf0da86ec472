#pragma once

// The update manifest at the update endpoint: `version` (three numbers), `notes`,
// `pub_date` and `platforms`, an object keyed by platform ("linux-x86_64") whose
// entries hold the package's `url` and `signature` (base64 of a minisign signature
// file's text).

#include <optional>
#include <string>
#include <string_view>

#include "app/json.hpp"
#include "updater/outcome.hpp"
#include "updater/version.hpp"

namespace qv::updater {

struct ManifestEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  std::string version_text;
  Version version;
  std::string notes;
  std::string pub_date;
  std::optional<ManifestEntry> entry;  // this platform's, when the manifest lists it
  Json raw;                            // the whole document, key order kept
};

// Reads a manifest for `platform`. Unreadable JSON, a missing or mistyped member, or
// a version that is not three numbers fail with a text; a platform the manifest does
// not list is no failure (`entry` stays empty).
Outcome<Manifest> parse_manifest(std::string_view body, std::string_view platform);

// "linux-" and the machine name the kernel reports (uname), e.g. "linux-x86_64".
std::string this_platform();

}  // namespace qv::updater
