// Where a route's graph file lives, the presence test, and whole-file reading and
// writing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/app_context.hpp"
#include "app/error_text.hpp"
#include "app/fd_io.hpp"
#include "app/paths.hpp"
#include "routing/graph/graph_file.hpp"
#include "routing/graph/huge_pages.hpp"

namespace qv::routing {
namespace fs = std::filesystem;

std::variant<fs::path, std::string> routing_graph_path(const AppContext& app,
                                                       std::int32_t route_number) {
  DirResult base = app_data_dir(app.identifier);
  if (auto* text = std::get_if<std::string>(&base))
    return "No app data dir: " + *text;
  const fs::path dir = std::get<fs::path>(base) / "routing-graphs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return "mkdir error: " + os_error(ec.value());
  return dir / (std::to_string(route_number) + ".bin");
}

bool has_routing_graph(const AppContext& app, std::int32_t route_number) noexcept {
  try {
    auto path = routing_graph_path(app, route_number);
    const fs::path* file = std::get_if<fs::path>(&path);
    if (file == nullptr)
      return false;
    struct stat info {};
    if (::stat(file->c_str(), &info) != 0)
      return false;
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return false;
    std::uint8_t head[8];
    std::size_t have = 0;
    bool ok = true;
    while (have < sizeof head) {
      const ssize_t n = ::read(fd, head + have, sizeof head - have);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        ok = false;  // a read error, or a file under 8 bytes
        break;
      }
      have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok)
      return false;
    std::uint64_t word = 0;
    std::memcpy(&word, head, 8);
    return word == GRAPH_MAGIC;
  } catch (...) {
    return false;  // allocation failure while forming the path
  }
}

namespace {

// The whole file, or the errno of the failing step.
int read_whole_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0)
    reserve_huge(out, static_cast<std::size_t>(info.st_size));
  std::uint8_t buffer[1 << 16];
  for (;;) {
    // Straight into the reserved room while it lasts; through the buffer after that.
    const std::size_t room = out.capacity() - out.size();
    ssize_t n;
    if (room > 0) {
      const std::size_t at = out.size();
      out.resize(out.capacity());
      n = ::read(fd, out.data() + at, room);
      out.resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
    } else {
      n = ::read(fd, buffer, sizeof buffer);
      if (n > 0)
        out.insert(out.end(), buffer, buffer + n);
    }
    if (n < 0) {
      if (errno == EINTR)
        continue;
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0)
      break;
  }
  ::close(fd);
  return 0;
}

}  // namespace

std::variant<RoutingGraph, std::string> load_routing_graph(const fs::path& path) {
  std::vector<std::uint8_t> bytes;
  if (int err = read_whole_file(path, bytes); err != 0)
    return "Graph not found: " + os_error(err);
  return decode_routing_graph(bytes);
}

std::optional<std::string> write_routing_graph_file(const fs::path& path,
                                                    std::span<const std::uint8_t> bytes) {
  if (int err = replace_file(path, bytes.data(), bytes.size(), 0644); err != 0)
    return os_error(err);
  return std::nullopt;
}

}  // namespace qv::routing
