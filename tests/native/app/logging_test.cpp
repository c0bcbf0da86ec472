#include "app/logging.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_home.hpp"

namespace qv {
namespace {

TEST(Logger, LineFormatIsUtc) {
  // 2026-12-14 23:59:58 UTC
  auto when = std::chrono::system_clock::from_time_t(1797292798);
  EXPECT_EQ(Logger::format_line(when, LogLevel::kWarn, "app_lib::serial_gps", "hello"),
            "[2026-12-14][23:59:58][WARN][app_lib::serial_gps] hello");
}

struct RotationCase {
  const char* name;
  std::size_t existing;  // bytes in the file before the logger opens it
  std::size_t message;   // length of the logged message
  bool restarted;        // whether the file was begun anew
};

TEST(Logger, DeleteAndRestartRule) {
  // Each line carries a fixed-width prefix "[date][time][INFO][t] " plus a line feed.
  const std::size_t overhead = Logger::format_line({}, LogLevel::kInfo, "t", "").size() + 1;
  const RotationCase cases[] = {
      {"exactly the limit at open", 40000, 1, true},
      {"one below the limit at open", 39999, 1, true},  // the line would pass the limit
      {"room for the line", 30000, 100, false},
      {"line that would pass the limit", 39990, 20, true},
      {"empty file, huge line", 0, 50000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    auto file = home.root() / "logs" / "Quorvanel.log";
    test::write_file(file, std::string(c.existing, 'x'));
    Logger log;
    log.open(file, /*to_stdout=*/false);
    log.log(LogLevel::kInfo, "t", std::string(c.message, 'm'));
    log.close();
    std::string content = test::read_file(file);
    const std::size_t line = overhead + c.message;
    if (c.restarted) {
      EXPECT_EQ(content.size(), line);
    } else {
      EXPECT_EQ(content.size(), c.existing + line);
    }
  }
}

TEST(Logger, OpenKeepsFileBelowLimitAndDropsDebug) {
  test::TempHome home;
  auto file = home.root() / "Quorvanel.log";
  test::write_file(file, std::string(39999, 'x'));
  Logger log;
  log.open(file, false);
  EXPECT_EQ(std::filesystem::file_size(file), 39999u);  // kept at open
  log.log(LogLevel::kDebug, "t", "never");
  log.log(LogLevel::kTrace, "t", "never");
  EXPECT_EQ(std::filesystem::file_size(file), 39999u);
  log.log(LogLevel::kError, "t", "boom");
  log.close();
  std::string content = test::read_file(file);
  EXPECT_TRUE(std::regex_match(
      content, std::regex(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[ERROR\]\[t\] boom\n)")));
}

}  // namespace
}  // namespace qv
