#pragma once
// Small graphs for the routing tests: nodes laid out by walking from a point with
// given bearings and lengths near the equator, where bearings come out within
// hundredths of a degree of the walked ones.
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "routing/graph/graph.hpp"

namespace qv::routing::test {

inline constexpr double kMetresPerDegree = 111194.92664455873;  // 6371 km sphere

struct Leg {
  double bearing_deg;
  double length_m;
};

// Node positions: (lat0, lon0), then one node per leg.
inline void walk(RoutingGraph& g, double lat0, double lon0, const std::vector<Leg>& legs) {
  g.lat.push_back(lat0);
  g.lon.push_back(lon0);
  for (const Leg& leg : legs) {
    const double rad = leg.bearing_deg * 0.017453292519943295;
    g.lat.push_back(g.lat.back() + leg.length_m * std::cos(rad) / kMetresPerDegree);
    g.lon.push_back(g.lon.back() + leg.length_m * std::sin(rad) / kMetresPerDegree);
  }
}

inline AppContext test_app() {
  AppContext app;
  app.identifier = "test.routing";
  return app;
}

inline std::uint32_t text_id(RoutingGraph& g, const std::string& text) {
  for (std::size_t i = 0; i < g.strings.size(); ++i) {
    if (g.strings[i] == text)
      return static_cast<std::uint32_t>(i);
  }
  g.strings.push_back(text);
  return static_cast<std::uint32_t>(g.strings.size() - 1);
}

inline std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

inline std::string text_of_bytes(std::span<const std::uint8_t> b) {
  return {b.begin(), b.end()};
}

}  // namespace qv::routing::test
