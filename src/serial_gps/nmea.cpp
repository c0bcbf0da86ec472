/*
 * Turns one text line at a time into a GpsFix or an update of the caller's GgaValues.
 * process_nmea_line trims the line, tests its start and checksum, cuts it into fields and picks
 * the reader by sentence type; read_rmc then joins position, speed and heading with what an
 * earlier GGA sentence left in kept. The fields are views into the caller's line and hold only
 * during the call. serialize_gps_fix is a separate last step that makes the JSON text.
 */
#include "serial_gps/nmea.hpp"

#include <cmath>
#include <vector>

#include "app/json.hpp"
#include "app/number_text.hpp"

namespace qv::serial_gps {
namespace {

constexpr double kMinutesPerDegree = 60.0;
// The highest index read_gga uses is 9, the altitude, so it needs ten fields; read_rmc stops at 8
// and needs nine.
constexpr std::size_t kGgaMinFields = 10;
constexpr std::size_t kRmcMinFields = 9;

// Cuts at every comma: n commas give n + 1 fields, empty ones included.
void split_fields(std::string_view body, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = body.find(',', start);
    if (comma == std::string_view::npos) {
      // After a trailing comma start equals the body's size, and substr gives an empty last field
      // rather than throwing.
      fields.push_back(body.substr(start));
      return;
    }
    fields.push_back(body.substr(start, comma - start));
    start = comma + 1;
  }
}

void read_gga(const std::vector<std::string_view>& f, GgaValues& kept) {
  if (f.size() < kGgaMinFields)
    return;
  // All four are replaced together: an empty field clears an earlier value.
  kept.fix_quality = read_u32(f[6]);
  kept.sats = read_u32(f[7]);
  kept.hdop = read_f64(f[8]);
  kept.altitude = read_f64(f[9]);
}

std::optional<GpsFix> read_rmc(const std::vector<std::string_view>& f, const GgaValues& kept) {
  if (f.size() < kRmcMinFields || f[2] != "A")
    return std::nullopt;
  std::optional<double> lat = parse_nmea_coordinate(f[3], f[4]);
  std::optional<double> lon = parse_nmea_coordinate(f[5], f[6]);
  if (!lat || !lon)
    return std::nullopt;
  GpsFix fix;
  fix.lat = *lat;
  fix.lon = *lon;
  // Speed and heading are optional: when unreadable they stay absent and the fix is still
  // returned.
  if (std::optional<double> knots = read_f64(f[7]))
    fix.speed_mps = *knots * kKnotsToMps;
  fix.heading = read_f64(f[8]);
  // An HDOP of 1.5 gives 6 metres. An HDOP of 0 is still a value and gives 0, not the default.
  fix.accuracy = kept.hdop ? *kept.hdop * kHdopAccuracyFactor : kDefaultAccuracyM;
  fix.altitude = kept.altitude;
  fix.sats = kept.sats;
  fix.hdop = kept.hdop;
  fix.fix_quality = kept.fix_quality;
  return fix;
}

// JSON has no number for infinity or NaN, which a fix may hold.
Json number_or_null(double v) {
  return std::isfinite(v) ? Json(v) : Json(nullptr);
}

Json number_or_null(const std::optional<double>& v) {
  return v ? number_or_null(*v) : Json(nullptr);
}

Json number_or_null(const std::optional<std::uint32_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

bool nmea_checksum_ok(std::string_view sentence) {
  std::size_t star = sentence.find('*');
  if (star == std::string_view::npos)
    return true;
  // The XOR covers the characters between the dollar sign at index 0 and the star, leaving out
  // both.
  unsigned char sum = 0;
  for (std::size_t i = 1; i < star; ++i)
    sum ^= static_cast<unsigned char>(sentence[i]);
  // Unreadable checksum text counts as 0, so it still passes when the XOR is 0.
  std::uint8_t given = read_hex_u8(trim_white_space(sentence.substr(star + 1))).value_or(0);
  return sum == given;
}

std::optional<double> parse_nmea_coordinate(std::string_view value, std::string_view hemisphere) {
  if (value.empty() || hemisphere.empty())
    return std::nullopt;
  std::size_t point = value.find('.');
  if (point == std::string_view::npos || point < 3)
    return std::nullopt;
  // For 4807.038 the point is at index 4: degrees 48, minutes 07.038, so 48 + 7.038 / 60 =
  // 48.1173.
  std::optional<double> degrees = read_f64(value.substr(0, point - 2));
  std::optional<double> minutes = read_f64(value.substr(point - 2));
  if (!degrees || !minutes)
    return std::nullopt;
  double result = *degrees + *minutes / kMinutesPerDegree;
  // Other non-empty hemisphere text, not just N and E, leaves the sign as it is.
  if (hemisphere == "S" || hemisphere == "W")
    result = -result;
  return result;
}

std::optional<GpsFix> process_nmea_line(std::string_view line, GgaValues& kept) {
  std::string_view sentence = trim_white_space(line);
  if (sentence.empty() || sentence.front() != '$' || !nmea_checksum_ok(sentence))
    return std::nullopt;
  // Without a star find gives npos, and substr then keeps the whole sentence.
  std::string_view body = sentence.substr(0, sentence.find('*'));
  // Per thread: the reader calls this once a line and the fields only point into it.
  thread_local std::vector<std::string_view> fields;
  split_fields(body, fields);
  std::string_view address = fields[0];
  if (address.size() < 3)
    return std::nullopt;
  // Only the last three characters decide, so $GPRMC and $GNRMC are both read as RMC.
  std::string_view type = address.substr(address.size() - 3);
  if (type == "GGA") {
    read_gga(fields, kept);
    return std::nullopt;
  }
  if (type == "RMC")
    return read_rmc(fields, kept);
  return std::nullopt;
}

std::string serialize_gps_fix(const GpsFix& fix) {
  Json out = Json::object();
  out["lat"] = number_or_null(fix.lat);
  out["lon"] = number_or_null(fix.lon);
  out["speed_mps"] = number_or_null(fix.speed_mps);
  out["heading"] = number_or_null(fix.heading);
  out["accuracy"] = number_or_null(fix.accuracy);
  out["altitude"] = number_or_null(fix.altitude);
  out["sats"] = number_or_null(fix.sats);
  out["hdop"] = number_or_null(fix.hdop);
  out["fix_quality"] = number_or_null(fix.fix_quality);
  return out.dump();
}

}  // namespace qv::serial_gps
