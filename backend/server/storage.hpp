#pragma once

// /storage/v1/object/...: uploads, public objects of the waypoint photo bucket and
// signed URLs for the private proof bucket. Objects live under DATA_DIR/objects/
// BUCKET/PATH with their content type and cache setting under DATA_DIR/meta/.

#include <filesystem>
#include <optional>
#include <string>

#include "config.hpp"
#include "http/http_server.hpp"
#include "pg.hpp"

namespace qvb {

inline constexpr const char* kPublicBucket = "waypoint-photos";
inline constexpr const char* kProofBucket = "stop-proof-photos";

// The longest name a folder can hold is 255 bytes. An object's last segment is kept
// shorter: it is written through ".NAME.json.tmp-" and 12 hex digits (its metadata's
// temporary file), 23 bytes more than the name itself.
inline constexpr std::size_t kMaxFolderNameBytes = 255;
inline constexpr std::size_t kMaxObjectNameBytes = kMaxFolderNameBytes - 23;

void register_storage(http::Server& server, const Config& config, Pool& pool);

// The object file of BUCKET/PATH, or nullopt when PATH is not a clean relative path
// (empty, ".", "..", dot-led or over-long segments, backslashes, control characters;
// a last segment over kMaxObjectNameBytes, a folder one over kMaxFolderNameBytes).
std::optional<std::filesystem::path> object_file(const Config& config, const std::string& bucket,
                                                 const std::string& path);

// Removes an object and its metadata; a missing object is not an error.
void remove_object(const Config& config, const std::string& bucket, const std::string& path);

}  // namespace qvb
