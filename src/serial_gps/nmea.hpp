#pragma once

// NMEA 0183 sentences to GPS fixes. One received line either becomes a fix (an RMC
// sentence with status "A" and two readable coordinates) or refreshes the quality
// values that later fixes carry (a GGA sentence), or is dropped without a word.
// Positions and lengths count bytes; fields are cut at every comma and never trimmed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::serial_gps {

// Exactly these six decimals; the pages' own NMEA reader uses the same factor.
inline constexpr double kKnotsToMps = 0.514444;
inline constexpr double kHdopAccuracyFactor = 4.0;
// Accuracy of a fix while no GGA sentence has given an HDOP, metres.
inline constexpr double kDefaultAccuracyM = 10.0;

// The quality values of the last GGA sentence a reader accepted. All absent when a
// reader starts; replaced together by each accepted GGA sentence and never expired.
struct GgaValues {
  std::optional<std::uint32_t> fix_quality;  // receiver's fix indicator, as sent (0 included)
  std::optional<std::uint32_t> sats;         // satellites in use
  std::optional<double> hdop;                // horizontal dilution of precision
  std::optional<double> altitude;            // antenna altitude, metres
};

// One position report. Values are stored as read: no range test, so zero, negative,
// infinite and NaN values pass through (the JSON form writes non-finite as null).
struct GpsFix {
  double lat = 0;                       // decimal degrees, north positive
  double lon = 0;                       // decimal degrees, east positive
  std::optional<double> speed_mps;      // speed over ground, metres per second
  std::optional<double> heading;        // course over ground, degrees, as sent
  double accuracy = kDefaultAccuracyM;  // estimated horizontal accuracy, metres
  std::optional<double> altitude;
  std::optional<std::uint32_t> sats;
  std::optional<double> hdop;
  std::optional<std::uint32_t> fix_quality;
};

// The whole sentence step for one line (line ending included or not). Returns a fix
// only for an accepted RMC sentence; an accepted GGA sentence updates `kept`.
std::optional<GpsFix> process_nmea_line(std::string_view line, GgaValues& kept);

// The checksum test. @pre sentence starts with '$'. A sentence without '*' passes.
bool nmea_checksum_ok(std::string_view sentence);

// "ddmm.mmmm" (any number of degree digits before the two minute digits) and a
// hemisphere; "S" and "W" negate. Absent when empty or unreadable.
std::optional<double> parse_nmea_coordinate(std::string_view value, std::string_view hemisphere);

// Compact JSON object with the nine keys in declaration order; absent or non-finite
// values are null.
std::string serialize_gps_fix(const GpsFix& fix);

}  // namespace qv::serial_gps
