/*
 * Keeps small text files in the app data folder and exposes them as main-thread commands. Each
 * operation first resolves and creates the folder, then works on one file by system calls or
 * replace_file. Failures of writes, removals and location buffer reads come back as a CommandError
 * naming the step, the path and the system error, while read_json_file folds every failure into
 * nothing. The command wrappers turn an absent value or a success into JSON null.
 */
#include "app/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/dispatcher.hpp"
#include "app/error_text.hpp"
#include "app/fd_io.hpp"
#include "app/paths.hpp"
#include "app/utf8.hpp"

namespace qv {
namespace fs = std::filesystem;

namespace {

// Owner-only access; when appending, the mode counts only if the call creates the file, and an
// existing file keeps its own.
constexpr mode_t kFileMode = 0600;

// Reads the whole file. Returns the errno of the failing step, 0 on success.
int read_all(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal that arrives before any byte was read is no failure, so the read is repeated.
      if (errno == EINTR)
        continue;
      // close() may overwrite errno, so the cause is saved first.
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0)
      break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

CommandError step_error(const char* step, const fs::path& path, int err) {
  return CommandError{std::string(step) + " " + quote_path(path) + ": " + os_error(err)};
}

// Whether the file's metadata can be read (it exists and can be inspected).
bool inspectable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::variant<fs::path, std::string> ensure_app_data_dir(const std::string& identifier) {
  DirResult dir = app_data_dir(identifier);
  if (auto* text = std::get_if<std::string>(&dir))
    return *text;
  const fs::path& path = std::get<fs::path>(dir);
  std::error_code ec;
  // A folder that already exists leaves ec clear, so repeated calls succeed.
  fs::create_directories(path, ec);
  if (ec)
    return "mkdir " + quote_path(path) + ": " + os_error(ec.value());
  return path;
}

std::optional<std::string> read_json_file(const std::string& identifier, const char* file) {
  auto dir = ensure_app_data_dir(identifier);
  if (!std::holds_alternative<fs::path>(dir))
    return std::nullopt;
  std::string text;
  if (read_all(std::get<fs::path>(dir) / file, text) != 0)
    return std::nullopt;
  if (!is_valid_utf8(text))
    return std::nullopt;
  return text;
}

std::optional<CommandError> write_json_file(const std::string& identifier, const char* file,
                                            const std::string& text) {
  auto dir = ensure_app_data_dir(identifier);
  if (auto* err = std::get_if<std::string>(&dir))
    return CommandError{*err};
  const fs::path target = std::get<fs::path>(dir) / file;
  // replace_file answers an error number, 0 for success, which step_error puts into words.
  if (int err = replace_file(target, text.data(), text.size(), kFileMode); err != 0)
    return step_error("write", target, err);
  return std::nullopt;
}

std::optional<CommandError> clear_file(const std::string& identifier, const char* file) {
  auto dir = ensure_app_data_dir(identifier);
  if (auto* err = std::get_if<std::string>(&dir))
    return CommandError{*err};
  const fs::path path = std::get<fs::path>(dir) / file;
  // Any stat failure counts as no file, which makes clearing twice succeed both times.
  if (!inspectable(path))
    return std::nullopt;
  if (::unlink(path.c_str()) != 0)
    return step_error("remove", path, errno);
  return std::nullopt;
}

std::variant<std::string, CommandError> read_location_buffer(const std::string& identifier) {
  auto dir = ensure_app_data_dir(identifier);
  if (auto* err = std::get_if<std::string>(&dir))
    return CommandError{*err};
  const fs::path path = std::get<fs::path>(dir) / kLocationBufferFile;
  // No file yet reads as an empty buffer rather than an error, unlike a file that can be inspected
  // but not opened.
  if (!inspectable(path))
    return std::string();
  std::string text;
  if (int err = read_all(path, text); err != 0)
    return step_error("read", path, err);
  // One malformed sequence rejects the whole buffer, valid rows included.
  if (!is_valid_utf8(text)) {
    return CommandError{"read " + quote_path(path) + ": stream did not contain valid UTF-8"};
  }
  return text;
}

std::optional<CommandError> append_location_buffer(const std::string& identifier,
                                                   const std::string& json_line) {
  auto dir = ensure_app_data_dir(identifier);
  if (auto* err = std::get_if<std::string>(&dir))
    return CommandError{*err};
  const fs::path path = std::get<fs::path>(dir) / kLocationBufferFile;
  // O_APPEND places each write at the current end of the file, so rows added by another writer are
  // not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0)
    return step_error("open", path, errno);
  std::string line = json_line;
  // At most one newline is added: {} becomes {} plus a newline, a row that already ends in one is
  // unchanged, and an empty text becomes a blank line.
  if (line.empty() || line.back() != '\n')
    line.push_back('\n');
  // One write call, so a line is never interleaved with another writer's.
  int err = 0;
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    err = errno;
  } else if (static_cast<std::size_t>(n) != line.size()) {
    // A short write goes on after the bytes already stored: with 60 of 100 written, the remaining
    // 40 start at offset 60.
    err = write_all(fd, line.data() + n, line.size() - static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0)
    return step_error("write", path, err);
  return std::nullopt;
}

namespace {

CommandResult nothing_or(std::optional<CommandError> error) {
  if (error)
    return *std::move(error);
  return Json(nullptr);
}

// The file's text becomes one JSON string and is not parsed here; null covers a missing file and
// an unreadable one alike.
CommandResult text_or_null(std::optional<std::string> text) {
  if (text)
    return Json(*std::move(text));
  return Json(nullptr);
}

}  // namespace

void register_storage_commands(Dispatcher& d) {
  auto main = [](CommandBody body) { return CommandSpec{RunsOn::kMainThread, std::move(body)}; };
  d.add("read_team_session", main([](const ArgReader&, AppContext& app) {
          return text_or_null(read_json_file(app.identifier, kTeamSessionFile));
        }));
  d.add("write_team_session", main([](const ArgReader& args, AppContext& app) {
          return nothing_or(write_json_file(app.identifier, kTeamSessionFile, args.text("json")));
        }));
  d.add("clear_team_session", main([](const ArgReader&, AppContext& app) {
          return nothing_or(clear_file(app.identifier, kTeamSessionFile));
        }));
  d.add("read_launcher_cache", main([](const ArgReader&, AppContext& app) {
          return text_or_null(read_json_file(app.identifier, kLauncherCacheFile));
        }));
  d.add("write_launcher_cache", main([](const ArgReader& args, AppContext& app) {
          return nothing_or(write_json_file(app.identifier, kLauncherCacheFile, args.text("json")));
        }));
  // The return type is spelled out because the two returns, a CommandError and a Json, would leave
  // the lambda's type undeducible.
  d.add("read_location_buffer", main([](const ArgReader&, AppContext& app) -> CommandResult {
          auto result = read_location_buffer(app.identifier);
          if (auto* err = std::get_if<CommandError>(&result))
            return *err;
          return Json(std::get<std::string>(std::move(result)));
        }));
  d.add("append_location_buffer", main([](const ArgReader& args, AppContext& app) {
          return nothing_or(append_location_buffer(app.identifier, args.text("jsonLine")));
        }));
  d.add("clear_location_buffer", main([](const ArgReader&, AppContext& app) {
          return nothing_or(clear_file(app.identifier, kLocationBufferFile));
        }));
}

}  // namespace qv
