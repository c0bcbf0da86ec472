#pragma once
// Spherical geometry shared by graph construction, the search and the route
// output. Points in degrees; distances in metres on a sphere of radius 6371000 m.
#include <cmath>

namespace qv::routing {

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;

// Great-circle distance in metres (haversine), given the cosines of both latitudes
// (in radians) already: callers that measure from many points to one keep them.
inline double haversine_with_cos_m(double lat1, double lon1, double cos_lat1, double lat2,
                                   double lon2, double cos_lat2) noexcept {
  const double dphi = (lat2 - lat1) * kDegToRad;
  const double dlambda = (lon2 - lon1) * kDegToRad;
  const double s_lambda = std::sin(dlambda / 2);
  const double s_phi = std::sin(dphi / 2);
  const double a = s_lambda * s_lambda * cos_lat1 * cos_lat2 + s_phi * s_phi;
  return 12742000.0 * std::asin(std::sqrt(a));
}

// Great-circle distance in metres (haversine).
inline double haversine_m(double lat1, double lon1, double lat2, double lon2) noexcept {
  return haversine_with_cos_m(lat1, lon1, std::cos(lat1 * kDegToRad), lat2, lon2,
                              std::cos(lat2 * kDegToRad));
}

// Initial bearing from point 1 towards point 2, degrees in [0, 360) clockwise from north.
inline double initial_bearing_deg(double lat1, double lon1, double lat2, double lon2) noexcept {
  const double phi1 = lat1 * kDegToRad;
  const double phi2 = lat2 * kDegToRad;
  const double dlambda = (lon2 - lon1) * kDegToRad;
  const double theta = std::atan2(
      std::sin(dlambda) * std::cos(phi2),
      std::cos(phi1) * std::sin(phi2) - std::cos(dlambda) * std::sin(phi1) * std::cos(phi2));
  return std::fmod(theta * kRadToDeg + 360.0, 360.0);
}

// Signed turn from the earlier bearing to the later one, in (-180, 180];
// positive turns right (clockwise).
inline double turn_angle_deg(double earlier, double later) noexcept {
  double d = std::fmod(later - earlier, 360.0);
  if (d > 180.0)
    d -= 360.0;
  if (d <= -180.0)
    d += 360.0;
  return d;
}

}  // namespace qv::routing
