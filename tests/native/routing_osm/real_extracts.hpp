#pragma once

// The real OpenStreetMap extracts in data/osm, as Overpass replies, with the
// box each was asked for.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_home.hpp"

namespace qv::test {

struct Extract {
  const char* name;
  double south, west, north, east;
  // The build of the whole reply: graph nodes, directed edges, graph file bytes.
  std::uint64_t nodes, edges, file_bytes;
};

inline constexpr Extract kMonaco{"monaco",  43.5136837, 7.3830115, 43.7543317,
                                 7.5027982, 3050,       5003,      196317};
inline constexpr Extract kKrems{"krems",    48.3874372, 15.599556, 48.4141629,
                                15.6711388, 2683,       4806,      183232};

inline std::filesystem::path osm_data_dir() {
  const char* source = std::getenv("QV_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "data" / "osm";
}

inline std::string extract_reply(const Extract& e) {
  return read_file(osm_data_dir() / (std::string(e.name) + ".overpass.json"));
}

}  // namespace qv::test
