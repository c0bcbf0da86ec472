// Real receiver captures fed through a pseudo-terminal into "connect_serial_gps",
// a second's sentences at a time with their captured line endings. Every fix is
// checked against the RMC sentence it came from and against the positions that a GPS
// daemon decoded from the same capture.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/json.hpp"
#include "pty_harness.hpp"

namespace qv::serial_gps {
namespace {

namespace fs = std::filesystem;

// Without QV_SOURCE_DIR the data is looked up relative to the working directory.
fs::path data_dir() {
  const char* source = std::getenv("QV_SOURCE_DIR");
  return fs::path(source ? source : ".") / "data" / "nmea";
}

// Empty fields are kept, so positions stay fixed: "a,,b" gives "a", "" and "b". The result has at
// least one entry, even for empty input, which makes f[0] valid for callers.
std::vector<std::string> split_fields(const std::string& body) {
  std::vector<std::string> fields;
  std::size_t start = 0, comma;
  while ((comma = body.find(',', start)) != std::string::npos) {
    fields.push_back(body.substr(start, comma - start));
    start = comma + 1;
  }
  fields.push_back(body.substr(start));
  return fields;
}

// What the sentence rules must give for one RMC sentence, worked out independently
// with the C library: position, speed and course, or nothing.
struct ExpectedFix {
  double lat, lon;
  // Empty when the sentence leaves the field blank; the fix must then hold null, not zero.
  std::optional<double> speed_mps, heading;
};

// Filters a line step by step: ending, leading "$", checksum, sentence type, status. Lines that
// fail a step, and other sentence types, give nothing and are not counted as expected fixes.
std::optional<ExpectedFix> expected_from(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  if (line.empty() || line[0] != '$')
    return std::nullopt;
  // A sentence without "*" is accepted with no checksum test.
  std::size_t star = line.find('*');
  if (star != std::string::npos) {
    unsigned x = 0, given = 0;
    // The checksum is the XOR of the characters between "$" and "*", both excluded.
    for (std::size_t i = 1; i < star; ++i)
      x ^= static_cast<unsigned char>(line[i]);
    // Reads at most two hex digits in either case; a "*" with no digits after it is rejected.
    if (std::sscanf(line.c_str() + star + 1, "%2x", &given) != 1 || given != x)
      return std::nullopt;
  }
  // Cutting at the star keeps the checksum out of the last field. With no star, the count is npos
  // and the whole line is taken.
  std::vector<std::string> f = split_fields(line.substr(0, star));
  // The order matters: the length test comes before the substr that subtracts 3, and the field
  // count before f[2]. Nine fields also cover f[8], the last one read below. Comparing only the
  // last three letters accepts any talker prefix.
  if (f[0].size() < 3 || f[0].substr(f[0].size() - 3) != "RMC" || f.size() < 9 || f[2] != "A")
    return std::nullopt;
  // The value is degrees times 100 plus minutes. For 4807.038 the whole part is 48, the remaining
  // 7.038 minutes divided by 60 give 0.1173, and the result is 48.1173. South and west turn
  // negative.
  auto degrees = [](const std::string& v, const std::string& h) {
    double raw = std::strtod(v.c_str(), nullptr);
    double whole = std::trunc(raw / 100);
    double d = whole + (raw - whole * 100) / 60;
    return (h == "S" || h == "W") ? -d : d;
  };
  ExpectedFix e{degrees(f[3], f[4]), degrees(f[5], f[6]), {}, {}};
  // The field is in knots; 22.4 becomes 22.4 * 0.514444 = 11.5235456 m/s.
  if (!f[7].empty())
    e.speed_mps = std::strtod(f[7].c_str(), nullptr) * 0.514444;
  if (!f[8].empty())
    e.heading = std::strtod(f[8].c_str(), nullptr);
  return e;
}

// The capture's lines split at line feeds, each with its ending.
std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0, feed;
  while ((feed = bytes.find('\n', start)) != std::string::npos) {
    lines.push_back(bytes.substr(start, feed + 1 - start));
    start = feed + 1;
  }
  // A capture that stops in mid-line still yields its last piece, without an ending.
  if (start < bytes.size())
    lines.push_back(bytes.substr(start));
  return lines;
}

// Groups lines into the receiver's one-second bursts: a sentence with a time field
// other than the burst's starts a new one.
std::vector<std::string> bursts_of(const std::vector<std::string>& lines) {
  // Only RMC and GGA sentences with a time decide where a burst ends; others join the current one.
  // Untimed lines at the very start form their own burst, because the first time differs from the
  // empty initial one.
  std::vector<std::string> bursts;
  std::string current, current_time;
  for (const std::string& line : lines) {
    std::vector<std::string> f = split_fields(line);
    bool timed = f.size() > 1 && f[0].size() >= 4 &&
                 (f[0].ends_with("RMC") || f[0].ends_with("GGA")) && !f[1].empty();
    // The last condition keeps an empty burst from being stored before the first sentence.
    if (timed && f[1] != current_time && !current.empty()) {
      bursts.push_back(current);
      current.clear();
    }
    if (timed)
      current_time = f[1];
    current += line;
  }
  // No later time change closes the final burst, so it is stored here.
  if (!current.empty())
    bursts.push_back(current);
  return bursts;
}

// Every "lat"/"lon" pair of the daemon's position reports.
std::vector<std::pair<double, double>> daemon_positions(const std::string& chk) {
  std::vector<std::pair<double, double>> out;
  for (const std::string& line : lines_of(chk)) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value. The object
    // test below comes first because value() throws on anything else.
    Json report = Json::parse(line, nullptr, false);
    if (report.is_object() && report.value("class", "") == "TPV" && report.contains("lat") &&
        report.contains("lon"))
      out.emplace_back(report["lat"].get<double>(), report["lon"].get<double>());
  }
  return out;
}

struct Capture {
  const char* file;
  // Must match both the independent decoding and the number of events received.
  std::size_t fixes;
  const char* first;  // JSON of the first and last fix, or empty for none
  const char* last;
};

// Names the case by its file in test listings.
void PrintTo(const Capture& c, std::ostream* os) {
  *os << c.file;
}

class CaptureTest : public ::testing::TestWithParam<Capture> {};

// The capture is decoded twice, by expected_from and by the connection under test, and the two are
// compared by index. Both therefore have to keep sentence order and agree on which sentences
// count.
TEST_P(CaptureTest, EveryValidRmcSentenceGivesItsFix) {
  const Capture& c = GetParam();
  std::string bytes = test::read_file(data_dir() / c.file);
  // Stops a case that read no data, which would otherwise agree with a capture expecting zero
  // fixes.
  ASSERT_FALSE(bytes.empty()) << (data_dir() / c.file);
  std::vector<std::string> lines = lines_of(bytes);
  std::vector<ExpectedFix> expected;
  for (const std::string& line : lines) {
    if (auto e = expected_from(line))
      expected.push_back(*e);
  }
  // Checks the helper against the table before the reader is involved, so a mismatch here points
  // to the data or the helper.
  ASSERT_EQ(expected.size(), c.fixes);

  test::SerialHarness h;
  test::PtyPair pty;
  ASSERT_TRUE(h.connect(pty.path(), 4800).ok());
  for (const std::string& burst : bursts_of(lines))
    pty.write(burst);
  ASSERT_TRUE(pty.drained());
  // The master is closed only after the expected fixes have arrived, so hanging up cannot cut off
  // sentences still on their way.
  ASSERT_TRUE(h.events.wait_for("serial-gps-position", c.fixes));
  pty.close_master();
  ASSERT_TRUE(h.events.wait_for("serial-gps-disconnected"));

  std::vector<std::string> got = h.events.payloads("serial-gps-position");
  // Taken after the disconnect event, so surplus fixes are caught as well. The equal counts also
  // keep expected[i] in range below.
  ASSERT_EQ(got.size(), c.fixes);
  auto daemon = daemon_positions(test::read_file(data_dir() / (std::string(c.file) + ".chk")));
  for (std::size_t i = 0; i < got.size(); ++i) {
    Json fix = Json::parse(got[i]);
    const ExpectedFix& e = expected[i];
    EXPECT_NEAR(fix["lat"].get<double>(), e.lat, 1e-9) << i;
    EXPECT_NEAR(fix["lon"].get<double>(), e.lon, 1e-9) << i;
    if (e.speed_mps) {
      EXPECT_NEAR(fix["speed_mps"].get<double>(), *e.speed_mps, 1e-9) << i;
    } else {
      EXPECT_TRUE(fix["speed_mps"].is_null()) << i;
    }
    if (e.heading) {
      EXPECT_NEAR(fix["heading"].get<double>(), *e.heading, 1e-9) << i;
    } else {
      EXPECT_TRUE(fix["heading"].is_null()) << i;
    }
    // The daemon prints nine decimals.
    bool seen = false;
    // Searches all the daemon's positions instead of pairing by index, since its reports need not
    // line up one to one with the RMC sentences.
    for (const auto& [lat, lon] : daemon)
      seen = seen || (std::abs(lat - e.lat) < 1e-8 && std::abs(lon - e.lon) < 1e-8);
    EXPECT_TRUE(seen) << "fix " << i << " not among the daemon's positions: " << got[i];
  }
  // A capture without fixes has no front or back element to compare.
  if (c.fixes > 0) {
    // Comparing the full text covers what the loop leaves out: member order, number formatting,
    // and accuracy, altitude, satellites, hdop and fix quality.
    EXPECT_EQ(got.front(), c.first);
    EXPECT_EQ(got.back(), c.last);
  }
  // The closing parenthesis makes the match exact, so a total of 20 is not found in 200.
  EXPECT_EQ(h.count_log("(total RMC: " + std::to_string(c.fixes) + ")"), 1u);
}

// In these rows accuracy is four times hdop, 0.9 giving 3.6, and 10.0 where hdop is null. The last
// capture must connect and end normally without a single fix.
INSTANTIATE_TEST_SUITE_P(
    Receivers, CaptureTest,
    ::testing::Values(
        Capture{"nmea-rtk.log", 122,
                R"({"lat":41.57496590983333,"lon":-93.75057190133333,"speed_mps":0.076137712,)"
                R"("heading":124.888,"accuracy":3.6,"altitude":278.161,"sats":10,"hdop":0.9,)"
                R"("fix_quality":2})",
                R"({"lat":41.575030061,"lon":-93.750597789,"speed_mps":0.009259992,)"
                R"("heading":273.328,"accuracy":2.8,"altitude":280.829,"sats":19,"hdop":0.7,)"
                R"("fix_quality":4})"},
        Capture{"telit-pls83-w.log", 20,
                R"({"lat":43.5531701,"lon":1.4603063333333333,"speed_mps":0.0,"heading":null,)"
                R"("accuracy":5.2,"altitude":250.8,"sats":1,"hdop":1.3,"fix_quality":1})",
                R"({"lat":43.553168783333334,"lon":1.4603063666666667,"speed_mps":0.0,)"
                R"("heading":null,"accuracy":5.2,"altitude":250.7,"sats":1,"hdop":1.3,)"
                R"("fix_quality":1})"},
        Capture{"rx210.log", 40,
                R"({"lat":50.002386333333334,"lon":8.6439525,"speed_mps":0.215552036,)"
                R"("heading":null,"accuracy":114.56,"altitude":null,"sats":4,"hdop":28.64,)"
                R"("fix_quality":0})",
                R"({"lat":50.002363,"lon":8.643958666666666,"speed_mps":0.05916106,)"
                R"("heading":null,"accuracy":10.2,"altitude":132.2,"sats":6,"hdop":2.55,)"
                R"("fix_quality":1})"},
        Capture{"firefly-II.log", 23,
                R"({"lat":37.261026666666666,"lon":-121.96118166666666,"speed_mps":0.0,)"
                R"("heading":0.0,"accuracy":10.0,"altitude":null,"sats":null,"hdop":null,)"
                R"("fix_quality":null})",
                R"({"lat":37.261015,"lon":-121.961165,"speed_mps":0.0,"heading":0.0,)"
                R"("accuracy":10.0,"altitude":null,"sats":null,"hdop":null,"fix_quality":null})"},
        Capture{"holux-gm-210.log", 0, "", ""}),
    [](const ::testing::TestParamInfo<Capture>& param) {
      // GoogleTest allows only letters, digits and underscores in these names, so "nmea-rtk.log"
      // becomes "nmea_rtk". Names must be unique within the suite, so two files may not share the
      // part before the first dot.
      std::string name = param.param.file;
      name = name.substr(0, name.find('.'));
      for (char& ch : name)
        if (ch == '-')
          ch = '_';
      return name;
    });

}  // namespace
}  // namespace qv::serial_gps
