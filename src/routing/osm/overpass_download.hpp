#pragma once

// The download of a box's roads from the Overpass interpreters: up to three passes
// over the endpoints with waits between passes, each reply checked for its status
// before its body is read, read with a size cap, parsed and turned into road records.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "routing/osm/road_records.hpp"

namespace qv::routing {

inline constexpr std::uint32_t kOverpassMaxAttempts = 3;
// The wait before pass n (n >= 2) is entry n - 2; passes beyond the table wait 10 s.
inline constexpr std::array<std::chrono::seconds, 3> kOverpassRetryDelays{
    std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10)};

struct OverpassFetchOptions {
  std::vector<std::string> endpoints;               // tried in order in every pass
  std::chrono::milliseconds timeout{120000};        // per request, connect to last body byte
  std::size_t max_body_bytes = 512u << 20;          // a larger reply fails as unreadable
  std::function<void(std::chrono::seconds)> sleep;  // the wait between passes; empty: real
  // The maximum number of redirects one request follows.
  long max_redirects = 10;
};

using FetchResult = std::variant<RoadRecords, std::string>;

// The road records of the first good reply, or the failure text of the download.
FetchResult fetch_overpass(double south, double west, double north, double east,
                           const OverpassFetchOptions& options);

// "429 Too Many Requests"; a code without a standard phrase gets "<unknown status code>".
std::string http_status_text(long code);

}  // namespace qv::routing
