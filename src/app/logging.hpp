#pragma once

// The process-wide logger: level Info, to standard output and to one log file.
// Line format: "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message", UTC.
// The file never grows past its limit: before a line that would take a non-empty
// file past the limit, and at open when the file is already that large, the file is
// deleted and begun anew, so only the newest file remains.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace qv {

enum class LogLevel { kError = 1, kWarn, kInfo, kDebug, kTrace };

inline constexpr std::size_t kMaxLogFileBytes = 40000;

class Logger {
 public:
  // Opens (or begins) the log file; an empty path logs to standard output only.
  // `to_stdout` false keeps standard output quiet (tests).
  void open(const std::filesystem::path& file, bool to_stdout = true,
            std::size_t max_bytes = kMaxLogFileBytes);
  void close();

  void log(LogLevel level, std::string_view target, std::string_view message);

  // One formatted line without its line feed; exposed for tests.
  static std::string format_line(std::chrono::system_clock::time_point when, LogLevel level,
                                 std::string_view target, std::string_view message);

 private:
  void write_to_file(const std::string& line);

  std::mutex mutex_;
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
  std::size_t max_bytes_ = kMaxLogFileBytes;
  bool to_stdout_ = true;
  LogLevel max_level_ = LogLevel::kInfo;
};

// The process-wide logger.
Logger& logger();

inline void log_error(std::string_view target, std::string_view message) {
  logger().log(LogLevel::kError, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
  logger().log(LogLevel::kWarn, target, message);
}
inline void log_info(std::string_view target, std::string_view message) {
  logger().log(LogLevel::kInfo, target, message);
}
inline void log_debug(std::string_view target, std::string_view message) {
  logger().log(LogLevel::kDebug, target, message);
}

}  // namespace qv
