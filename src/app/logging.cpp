/*
 * Formats log lines and writes them to standard output and to a file that is replaced when it
 * would outgrow its limit. A line that passes the level check is built before the mutex is taken;
 * both writes then happen under it, so lines from different threads do not mix. The file's size is
 * read from disk at opening and counted in memory after that.
 */
#include "app/logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace qv {
namespace fs = std::filesystem;

namespace {

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kTrace:
      return "TRACE";
  }
  return "INFO";
}

std::FILE* open_append(const fs::path& path) {
  // "a" keeps what the file already holds and "e" closes the descriptor on exec; with no buffer,
  // each line goes to the system at once.
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (f)
    std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

}  // namespace

Logger& logger() {
  static Logger instance;
  return instance;
}

std::string Logger::format_line(std::chrono::system_clock::time_point when, LogLevel level,
                                std::string_view target, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &utc);
  std::string line = stamp;
  line += '[';
  line += level_name(level);
  line += "][";
  line += target;
  line += "] ";
  line += message;
  return line;
}

void Logger::open(const fs::path& file, bool to_stdout, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  if (file_)
    std::fclose(file_);
  file_ = nullptr;
  path_ = file;
  to_stdout_ = to_stdout;
  max_bytes_ = max_bytes;
  size_ = 0;
  if (path_.empty())
    return;
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    if (static_cast<std::size_t>(st.st_size) >= max_bytes_) {
      ::unlink(path_.c_str());
    } else {
      size_ = static_cast<std::size_t>(st.st_size);
    }
  }
  file_ = open_append(path_);
}

void Logger::close() {
  std::lock_guard lock(mutex_);
  if (file_)
    std::fclose(file_);
  file_ = nullptr;
}

void Logger::write_to_file(const std::string& line) {
  // The caller holds the mutex and has checked file_. With a limit of 40000 and 39950 bytes
  // counted, a 50-byte line fits and a 51-byte line begins a new file.
  if (size_ > 0 && size_ + line.size() > max_bytes_) {
    std::fclose(file_);
    ::unlink(path_.c_str());
    // If this fails, file_ stays null and later lines skip the file.
    file_ = open_append(path_);
    size_ = 0;
    if (!file_)
      return;
  }
  if (std::fwrite(line.data(), 1, line.size(), file_) == line.size())
    size_ += line.size();
}

void Logger::log(LogLevel level, std::string_view target, std::string_view message) {
  if (static_cast<int>(level) > static_cast<int>(max_level_))
    return;
  std::string line = format_line(std::chrono::system_clock::now(), level, target, message) + "\n";
  std::lock_guard lock(mutex_);
  if (to_stdout_) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (file_)
    write_to_file(line);
}

}  // namespace qv
