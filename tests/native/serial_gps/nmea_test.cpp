/*
 * Checks how NMEA lines turn into GPS fixes and how the number readers behind them treat odd
 * input. A GGA sentence yields no fix of its own: its values go into the GgaValues passed to
 * process_nmea_line, and a later RMC sentence of status A joins them to its position, speed and
 * course. Tests that pass one GgaValues through several calls therefore depend on the order of the
 * lines, while one() starts from empty values each time.
 */
#include "serial_gps/nmea.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "app/number_text.hpp"

namespace qv::serial_gps {
namespace {

// "*HH" for a sentence body that starts with '$'.
std::string checksum_of(const std::string& body) {
  unsigned x = 0;
  // Starts at 1 because the '$' is not part of the checksum. The XOR of bytes stays within 00 to
  // FF, so two hex digits hold it.
  for (std::size_t i = 1; i < body.size(); ++i)
    x ^= static_cast<unsigned char>(body[i]);
  char text[8];
  std::snprintf(text, sizeof text, "%02X", x);
  return text;
}

std::string with_checksum(const std::string& body) {
  return body + "*" + checksum_of(body);
}

// Neither sentence carries a checksum, so a test can use it as it is or append one, right or
// wrong.
const std::string kGga = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";
const std::string kRmc = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W";

std::optional<GpsFix> one(const std::string& line) {
  GgaValues kept;
  return process_nmea_line(line, kept);
}

TEST(Nmea, GgaThenRmcGivesTheFullFix) {
  GgaValues kept;
  EXPECT_FALSE(process_nmea_line(with_checksum(kGga) + "\r\n", kept));
  auto fix = process_nmea_line(with_checksum(kRmc) + "\r\n", kept);
  ASSERT_TRUE(fix);
  // 4807.038 is 48 degrees and 7.038 minutes: 48 + 7.038 / 60 = 48.1173. The speed of 22.4 knots
  // times 0.514444 gives 11.5235456 m/s, and the accuracy 3.6 is four times the HDOP 0.9.
  EXPECT_EQ(serialize_gps_fix(*fix),
            R"({"lat":48.1173,"lon":11.516666666666667,"speed_mps":11.5235456,"heading":84.4,)"
            R"("accuracy":3.6,"altitude":545.4,"sats":8,"hdop":0.9,"fix_quality":1})");
  // RMC after RMC: the kept GGA values stay.
  EXPECT_EQ(process_nmea_line(kRmc, kept)->sats, 8u);
}

TEST(Nmea, RmcWithoutGgaHasDefaultAccuracyAndNulls) {
  auto fix = one(kRmc);
  ASSERT_TRUE(fix);
  EXPECT_EQ(serialize_gps_fix(*fix),
            R"({"lat":48.1173,"lon":11.516666666666667,"speed_mps":11.5235456,"heading":84.4,)"
            R"("accuracy":10.0,"altitude":null,"sats":null,"hdop":null,"fix_quality":null})");
}

// The text after '*' is read as a hex number, not matched as two characters: leading zeros, a plus
// sign, lower case and blanks around it pass, while 16A is not cut down to 6A.
TEST(Nmea, ChecksumRules) {
  std::string sum = checksum_of(kRmc);  // "6A"
  std::string lower = sum;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string line;
    bool fix;
  } cases[] = {
      {kRmc + "*" + sum, true},
      {kRmc + "*" + lower, true},
      {kRmc + "*000" + sum, true},
      {kRmc + "*+" + sum, true},
      {kRmc + "*  " + sum + " \t", true},
      {kRmc, true},  // no checksum at all
      {kRmc + "*6B", false},
      {kRmc + "*", false},
      {kRmc + "*-" + sum, false},
      {kRmc + "*" + sum + "*", false},
      {kRmc + "*1" + sum, false},  // above FF
      {kRmc + "*6 A", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(one(c.line).has_value(), c.fix) << c.line;
  // An unreadable checksum counts as 0: it passes exactly when the XOR is 0.
  EXPECT_TRUE(nmea_checksum_ok("$*"));
  // Two equal letters cancel out, 41 XOR 41 = 0 in hex, so an empty or non-hex checksum matches; a
  // single A leaves 41 and fails.
  EXPECT_TRUE(nmea_checksum_ok("$AA*"));
  EXPECT_TRUE(nmea_checksum_ok("$AA*zz"));
  EXPECT_FALSE(nmea_checksum_ok("$A*"));
}

TEST(Nmea, LineFramingAndSentenceType) {
  // substr(6) cuts off "$GPRMC" and keeps everything from the first comma on, so those rows differ
  // from kRmc in the address only. The type must match in case and in length.
  struct Case {
    std::string line;
    bool fix;
  } cases[] = {
      {" \t" + kRmc + "\r\r\n", true},
      {"\xC2\xA0" + kRmc + "\xE3\x80\x80", true},  // Unicode blanks trimmed too
      {"x" + kRmc, false},
      {"", false},
      {"\r\n", false},
      {"$GNRMC" + kRmc.substr(6), true},
      {"$GLRMC" + kRmc.substr(6), true},
      {"$GARMC" + kRmc.substr(6), true},
      {"$RMC" + kRmc.substr(6), true},  // no talker
      {"$GPrmc" + kRmc.substr(6), false},
      {"$GPRMCX" + kRmc.substr(6), false},
      {"$GPVTG" + kRmc.substr(6), false},
      {"$GPRMC,1,A,4807.038,N,01131.000,E,022.4,084.4,", true},  // trailing comma: 10 fields
      {"$GPRMC,1,A,4807.038,N,01131.000,E,022.4", false},        // 8 fields
  };
  for (const Case& c : cases)
    EXPECT_EQ(one(c.line).has_value(), c.fix) << c.line;
}

// Builds a sentence of 12 fields without a checksum, so a refusal can come only from the values
// under test.
std::string rmc(const std::string& status, const std::string& lat, const std::string& ns,
                const std::string& lon, const std::string& ew, const std::string& speed = "1.0",
                const std::string& course = "2.0") {
  return "$GPRMC,123519," + status + "," + lat + "," + ns + "," + lon + "," + ew + "," + speed +
         "," + course + ",230394,,";
}

TEST(Nmea, StatusAndCoordinates) {
  // Empty lat and lon mean that no fix is expected. The two digits before the point belong to the
  // minutes and those ahead of them are the degrees, so 530.5 is 5 + 30.5 / 60 = 5.508333. 30.5
  // leaves no degrees and 4807 has no point, so both are refused. Only a plain capital S or W
  // negates; "s" and "SS" leave the value positive.
  struct Case {
    std::string line;
    std::optional<double> lat, lon;
  } cases[] = {
      {rmc("A", "530.5", "N", "01131.000", "E"), 5.508333333333333, 11.516666666666667},
      {rmc("A", "4807.038", "S", "01131.000", "W"), -48.1173, -11.516666666666667},
      {rmc("A", "4807.038", "s", "01131.000", "w"), 48.1173, 11.516666666666667},
      {rmc("A", "4807.038", "SS", "01131.000", "E"), 48.1173, 11.516666666666667},
      {rmc("A", "4807.038", "N", "1131.000", "E"), 48.1173, 11.516666666666667},
      {rmc("A", "4875.0", "N", "00000.000", "E"), 49.25, 0.0},  // minutes not range-tested
      {rmc("A", "30.5", "N", "01131.000", "E"), {}, {}},
      {rmc("A", "4807", "N", "01131.000", "E"), {}, {}},
      {rmc("A", "", "N", "01131.000", "E"), {}, {}},
      {rmc("A", "4807.038", "", "01131.000", "E"), {}, {}},
      {rmc("A", "48 7.038", "N", "01131.000", "E"), {}, {}},
      {rmc("A", "48\xC3\xA9.038", "N", "01131.000", "E"), {}, {}},
      {rmc("A", "4807.038", "N", "01131.0x0", "E"), {}, {}},
      {rmc("V", "4807.038", "N", "01131.000", "E"), {}, {}},
      {rmc("a", "4807.038", "N", "01131.000", "E"), {}, {}},
      {rmc("", "4807.038", "N", "01131.000", "E"), {}, {}},
      {rmc("AA", "4807.038", "N", "01131.000", "E"), {}, {}},
  };
  for (const Case& c : cases) {
    auto fix = one(c.line);
    ASSERT_EQ(fix.has_value(), c.lat.has_value()) << c.line;
    if (fix) {
      EXPECT_DOUBLE_EQ(fix->lat, *c.lat) << c.line;
      EXPECT_DOUBLE_EQ(fix->lon, *c.lon) << c.line;
    }
  }
  EXPECT_EQ(parse_nmea_coordinate("530.5", "N"), 5.508333333333333);
}

TEST(Nmea, SpeedAndCourseFields) {
  auto fix = one(rmc("A", "4807.038", "N", "01131.000", "E", "", ""));
  ASSERT_TRUE(fix);
  EXPECT_FALSE(fix->speed_mps);
  EXPECT_FALSE(fix->heading);
  fix = one(rmc("A", "4807.038", "N", "01131.000", "E", "nan", "-400.5"));
  ASSERT_TRUE(fix);
  // NaN counts as a readable number and stays in the fix, but JSON has no such value, so it is
  // written as null.
  EXPECT_TRUE(std::isnan(*fix->speed_mps));
  EXPECT_EQ(*fix->heading, -400.5);  // not normalised
  EXPECT_NE(serialize_gps_fix(*fix).find(R"("speed_mps":null,"heading":-400.5)"),
            std::string::npos);
}

TEST(Nmea, GgaReplacesAllFourValuesOrNothing) {
  // The same values pass through every step below, so each expectation rests on the sentences
  // before it.
  GgaValues kept;
  process_nmea_line(kGga, kept);
  // Nine fields: too short, nothing changes.
  process_nmea_line("$GPGGA,1,2,N,3,E,4,05,0.5", kept);
  // Still the 8 from kGga, although the short sentence holds 05.
  EXPECT_EQ(kept.sats, 8u);
  // Empty HDOP: hdop absent, accuracy back to the default, others replaced.
  process_nmea_line("$GPGGA,1,2,N,3,E,0,05,,12.5,M,,M,,", kept);
  EXPECT_EQ(kept.fix_quality, 0u);
  EXPECT_EQ(kept.sats, 5u);
  EXPECT_FALSE(kept.hdop);
  EXPECT_EQ(kept.altitude, 12.5);
  EXPECT_EQ(process_nmea_line(kRmc, kept)->accuracy, 10.0);
  // A status V sentence leaves them alone; an HDOP of inf nulls hdop and accuracy.
  process_nmea_line(rmc("V", "4807.038", "N", "01131.000", "E"), kept);
  EXPECT_EQ(kept.sats, 5u);
  process_nmea_line("$GPGGA,1,2,N,3,E,1,-1,inf,,M,,M,,", kept);
  EXPECT_FALSE(kept.sats);  // "-1" is no u32
  EXPECT_FALSE(kept.altitude);
  auto fix = process_nmea_line(kRmc, kept);
  EXPECT_EQ(serialize_gps_fix(*fix),
            R"({"lat":48.1173,"lon":11.516666666666667,"speed_mps":11.5235456,"heading":84.4,)"
            R"("accuracy":null,"altitude":null,"sats":null,"hdop":null,"fix_quality":1})");
  // A kept HDOP of 0 gives accuracy 0.
  process_nmea_line("$GPGGA,1,2,N,3,E,1,4,0,,M,,M,,", kept);
  EXPECT_EQ(process_nmea_line(kRmc, kept)->accuracy, 0.0);
}

// Numbers beyond the range of a double are results, not failures: 1e400 reads as infinity and
// 1e-400 as 0. The whole text must be a number, so a trailing blank refuses it.
TEST(NumberText, ReadsF64) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1", 1.0},      {"+1.5", 1.5},    {"-2", -2.0},    {".5", 0.5},    {"5.", 5.0},
      {"1e3", 1000.0}, {"1E+3", 1000.0}, {"25e-1", 2.5},  {"inf", inf},   {"-Infinity", -inf},
      {"1e400", inf},  {"-1e400", -inf}, {"1e-400", 0.0}, {"0.1", 0.1},   {"", {}},
      {"+", {}},       {".", {}},        {"e3", {}},      {"1e", {}},     {"1e+", {}},
      {"1 ", {}},      {" 1", {}},       {"1.2.3", {}},   {"nan(1)", {}}, {"0x10", {}},
      {"1,0", {}},     {"infinit", {}},  {"++1", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_f64(c.text), c.value) << c.text;
  // NaN never equals itself, so these spellings cannot go into the table above.
  EXPECT_TRUE(std::isnan(*read_f64("NaN")));
  EXPECT_TRUE(std::isnan(*read_f64("-nan")));
}

// 4294967295 is 2^32 - 1, the largest value that fits; the next one is refused rather than
// wrapped. Hex 100 is 256, one above the largest u8, while 00ff shows that extra length alone does
// no harm.
TEST(NumberText, ReadsU32AndHex) {
  EXPECT_EQ(read_u32("+8"), 8u);
  EXPECT_EQ(read_u32("08"), 8u);
  EXPECT_EQ(read_u32("4294967295"), 4294967295u);
  for (const char* bad : {"4294967296", "-1", "1.0", "", "+", " 1", "99999999999999999999"})
    EXPECT_FALSE(read_u32(bad)) << bad;
  EXPECT_EQ(read_hex_u8("00ff"), 0xFF);
  EXPECT_EQ(read_hex_u8("+a"), 0x0A);
  for (const char* bad : {"100", "", "+", "g", "-1", "1 2"})
    EXPECT_FALSE(read_hex_u8(bad)) << bad;
}

}  // namespace
}  // namespace qv::serial_gps
