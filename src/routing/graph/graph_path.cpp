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

namespace {

// An open graph file and its size in bytes, or the reason there is none.
struct GraphFd {
  int fd = -1;
  std::size_t size = 0;
  std::string error;  // the system's error text, or the kind of thing found instead
};

// Opens without waiting (a FIFO put in the file's place would block the open until
// someone writes) and takes nothing but a regular file: a FIFO, a device or a link
// to /dev/zero would stall the caller or never end.
GraphFd open_graph_file(const fs::path& path) {
  GraphFd out;
  out.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (out.fd < 0) {
    out.error = os_error(errno);
    return out;
  }
  struct stat info {};
  if (::fstat(out.fd, &info) != 0)
    out.error = os_error(errno);
  else if (!S_ISREG(info.st_mode))
    out.error = "not a regular file";
  if (!out.error.empty()) {
    ::close(out.fd);
    out.fd = -1;
    return out;
  }
  out.size = static_cast<std::size_t>(info.st_size);
  return out;
}

// Reads up to `size` bytes into `out`, stopping early at the end of the file.
// Returns 0, or the errno of a failing read.
int read_upto(int fd, std::uint8_t* out, std::size_t size, std::size_t& have) {
  have = 0;
  while (have < size) {
    const ssize_t n = ::read(fd, out + have, size - have);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      break;
    have += static_cast<std::size_t>(n);
  }
  return 0;
}

// The whole file (at most the size it had when opened), or the failure text.
std::optional<std::string> read_whole_file(const fs::path& path, std::vector<std::uint8_t>& out) {
  GraphFd file = open_graph_file(path);
  if (file.fd < 0)
    return file.error;
  reserve_huge(out, file.size);
  out.resize(file.size);
  std::size_t have = 0;
  const int err = read_upto(file.fd, out.data(), file.size, have);
  ::close(file.fd);
  if (err != 0)
    return os_error(err);
  out.resize(have);
  return std::nullopt;
}

}  // namespace

bool has_routing_graph(const AppContext& app, std::int32_t route_number) noexcept {
  try {
    auto path = routing_graph_path(app, route_number);
    const fs::path* file = std::get_if<fs::path>(&path);
    if (file == nullptr)
      return false;
    GraphFd graph = open_graph_file(*file);
    if (graph.fd < 0)
      return false;
    std::uint8_t head[8];
    std::size_t have = 0;
    const int err = read_upto(graph.fd, head, sizeof head, have);
    ::close(graph.fd);
    if (err != 0 || have < sizeof head)
      return false;  // a read error, or a file under 8 bytes
    std::uint64_t word = 0;
    std::memcpy(&word, head, 8);
    return word == GRAPH_MAGIC;
  } catch (...) {
    return false;  // allocation failure while forming the path
  }
}

std::variant<RoutingGraph, std::string> load_routing_graph(const fs::path& path) {
  std::vector<std::uint8_t> bytes;
  if (auto error = read_whole_file(path, bytes))
    return "Graph not found: " + *error;
  return decode_routing_graph(bytes);
}

std::optional<std::string> write_routing_graph_file(const fs::path& path,
                                                    std::span<const std::uint8_t> bytes) {
  if (int err = replace_file(path, bytes.data(), bytes.size(), 0644); err != 0)
    return os_error(err);
  return std::nullopt;
}

}  // namespace qv::routing
