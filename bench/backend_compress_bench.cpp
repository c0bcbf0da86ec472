// The cost of compressing a reply against the cost of the reply, and what it saves, for
// a route's published stops as the server sends them (2 to 1,000 stops: 1.5 to 780 KB
// of JSON, the most one read answers).
//
// BM_Compress/STOPS/CODING: compress_body at the levels the server takes for that size
// (levels_for), against what it took before (Brotli 2 with a fresh encoder's memory,
// zlib's gzip 1): time per reply and the share of bytes left (left_pct).
//
// BM_ServerReply/STOPS: a real qv-backend in front of a throw-away cluster (backend/
// dev.sh, as the node tests start it) answering the read of STOPS stops in turn plain,
// as a browser asks for it ("gzip, deflate, br": the coding the server chooses), with
// Brotli alone and with gzip alone. plain_us and the others' _us are the server's CPU
// per reply (the median of its threads' run time, from /proc/PID/task/*/schedstat),
// _extra_pct what a compressed reply costs over a plain one (at most 20 % below 1 MB is
// the aim) and _left_pct the share of bytes left. The label names the chosen coding and
// any reply over 20 %. QV_BUILD_DIR picks the qv-backend (default: the one beside this
// program's folder), so that an older build is measured the same way.
//
//   build/bench/backend_compress_bench
//   QV_BUILD_DIR=other-build build/bench/backend_compress_bench --benchmark_filter=Server

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_compress.hpp"

namespace {

namespace fs = std::filesystem;

// The shape of map_published_waypoints rows, ids random as the table's are.
std::string stop_list(int stops) {
  std::string out = "[";
  unsigned seed = 12345;
  const auto hex_id = [&] {
    std::string id;
    for (int i = 0; i < 32; ++i) {
      seed = seed * 1103515245 + 12345;
      id += "0123456789abcdef"[(seed >> 16) & 15];
      if (i == 7 || i == 11 || i == 15 || i == 19)
        id += '-';
    }
    return id;
  };
  const std::string team = hex_id();
  for (int i = 0; i < stops; ++i) {
    const std::string n = std::to_string(i);
    out += std::string(i ? "," : "") + "{\"id\":\"" + hex_id() + "\",\"team_id\":\"" + team +
           "\",\"route_number\":7,\"waypoint_id\":\"" + hex_id() + "\",\"customer_id\":\"" +
           hex_id() + "\",\"address\":\"" + n + " Main Street, Springfield, 12345\",\"lat\":52.0" +
           n + "1,\"lon\":5.0" + n + "7,\"sort_order\":" + n + ",\"nickname\":\"Stop " + n +
           "\",\"is_home\":false,\"customer_name\":\"Customer " + n +
           "\",\"service_names\":[\"Garbage 2x95gal weekly\",\"Recycling 1x95gal biweekly\"],"
           "\"service_colors\":[\"#3b7d23\",\"#1f5fa8\"],\"frequency\":\"weekly\",\"cart_count\":2,"
           "\"gallons_per_cart\":95,\"cadence_anchor_date\":null,\"notes\":\"Cans by the side "
           "gate\",\"alert\":null,\"photo_url\":null,\"photo_provider\":null,\"photo_ref\":null,"
           "\"photo_attribution\":null,\"photo_captured_at\":null,\"photo_status\":null,"
           "\"street_view_status\":null,\"street_view_pano_id\":null,\"client_name\":null,"
           "\"created_at\":\"2026-03-0" +
           std::to_string(i % 9 + 1) + "T08:1" + std::to_string(i % 10) + ":00.123456+00:00\"}";
  }
  return out + "]";
}

constexpr std::array kStops = {2, 10, 30, 100, 300, 1000};

// What the server sent before: Brotli 2, its encoder's memory fresh from the allocator
// for every reply.
std::size_t brotli_2(const std::string& body) {
  std::size_t size = BrotliEncoderMaxCompressedSize(body.size());
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(2, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                             reinterpret_cast<const std::uint8_t*>(body.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return 0;
  return size;
}

// And zlib's gzip at level 1, one stream kept and reset for every reply.
std::size_t zlib_1(const std::string& body) {
  thread_local std::unique_ptr<z_stream, void (*)(z_stream*)> z(
      [] {
        auto* s = new z_stream{};
        deflateInit2(s, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        return s;
      }(),
      [](z_stream* s) {
        deflateEnd(s);
        delete s;
      });
  deflateReset(z.get());
  std::string out(deflateBound(z.get(), body.size()), '\0');
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z->avail_in = static_cast<uInt>(body.size());
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = static_cast<uInt>(out.size());
  deflate(z.get(), Z_FINISH);
  return out.size() - z->avail_out;
}

enum Codec { kBrNow, kGzipNow, kBrBefore, kGzipBefore };
constexpr const char* kCodecNames[] = {"br, levels_for", "gzip, levels_for", "br 2, before",
                                       "gzip 1 (zlib), before"};

void BM_Compress(benchmark::State& state) {
  const int stops = static_cast<int>(state.range(0));
  const auto codec = static_cast<Codec>(state.range(1));
  const std::string body = stop_list(stops);
  std::size_t packed = 0;
  for (auto _ : state) {
    switch (codec) {
      case kBrNow:
      case kGzipNow: {
        auto out = qvb::http::compress_body(
            body, codec == kBrNow ? qvb::http::Coding::br : qvb::http::Coding::gzip);
        packed = out ? out->size() : 0;
        benchmark::DoNotOptimize(out);
        break;
      }
      case kBrBefore:
        packed = brotli_2(body);
        break;
      case kGzipBefore:
        packed = zlib_1(body);
        break;
    }
  }
  const auto levels = qvb::http::levels_for(body.size());
  std::string label = kCodecNames[codec];
  if (codec == kBrNow)
    label += " (quality " + std::to_string(levels.brotli_quality) + ")";
  else if (codec == kGzipNow)
    label += " (igzip " + std::to_string(levels.gzip_level) + ")";
  state.SetLabel(label);
  state.counters["plain_KB"] = static_cast<double>(body.size()) / 1000;
  state.counters["left_pct"] =
      100.0 * static_cast<double>(packed) / static_cast<double>(body.size());
}

void compress_args(benchmark::internal::Benchmark* b) {
  for (const int stops : kStops)
    for (const int codec : {kBrNow, kGzipNow, kBrBefore, kGzipBefore})
      b->Args({stops, codec});
}
BENCHMARK(BM_Compress)->Apply(compress_args)->Unit(benchmark::kMicrosecond);

// ---- The real server ----

std::string run_command(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe)
    throw std::runtime_error("cannot run " + command);
  std::string out;
  std::array<char, 4096> chunk;
  while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get()))
    out.append(chunk.data(), n);
  if (pclose(pipe.release()) != 0)
    throw std::runtime_error(command + " failed:\n" + out);
  return out;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Reply {
  int status = 0;
  std::string encoding;  // Content-Encoding
  std::string body;
};

// One keep-alive HTTP/1.1 connection; the server always states Content-Length.
class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot connect to qv-backend");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Reply request(const std::string& method, const std::string& target,
                const std::vector<std::string>& headers, const std::string& body = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers)
      text += h + "\r\n";
    if (!body.empty())
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n";
    text += "\r\n" + body;
    for (std::size_t sent = 0; sent < text.size();) {
      const auto n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      fill();
    const std::string head = buffer_.substr(0, head_end);
    Reply reply;
    reply.status = std::stoi(head.substr(9, 3));
    std::size_t length = 0;
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower.rfind("content-length:", 0) == 0)
        length = std::stoul(line.substr(15));
      if (lower.rfind("content-encoding:", 0) == 0) {
        reply.encoding = line.substr(17);
        reply.encoding.erase(0, reply.encoding.find_first_not_of(' '));
        reply.encoding.erase(reply.encoding.find_last_not_of(" \r") + 1);
      }
    }
    while (buffer_.size() < head_end + 4 + length)
      fill();
    reply.body = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    return reply;
  }

 private:
  void fill() {
    std::array<char, 65536> chunk;
    const auto n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0)
      throw std::runtime_error("qv-backend closed the connection");
    buffer_.append(chunk.data(), static_cast<std::size_t>(n));
  }

  int fd_;
  std::string buffer_;
};

// A throw-away backend with one team and a route of 1,000 published stops.
class Backend {
 public:
  Backend() {
    const fs::path source = QV_SOURCE_DIR;
    const char* build = std::getenv("QV_BUILD_DIR");
    const fs::path build_dir =
        build ? fs::path(build) : fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    if (!fs::exists(build_dir / "qv-backend"))
      throw std::runtime_error((build_dir / "qv-backend").string() + " not found");
    char dir_template[] = "/tmp/qv-compress-bench-XXXXXX";
    if (!mkdtemp(dir_template))
      throw std::runtime_error("no temporary folder");
    dir_ = dir_template;
    port_ = free_port();
    const int db_port = free_port();
    env_ = "QV_BACKEND_DIR=" + dir_.string() + " QV_DB_PORT=" + std::to_string(db_port) +
           " QV_BACKEND_PORT=" + std::to_string(port_) + " QV_BUILD_DIR=" + build_dir.string() +
           " QV_DEMO=0 QV_DB_FAST=1 QV_COMPRESS_LOOPBACK=1";
    dev_ = "env " + env_ + " bash " + (source / "backend" / "dev.sh").string();
    const std::string started = run_command(dev_ + " start 2>&1");
    const auto at = started.find("QUORVANEL_BACKEND_KEY=");
    if (at == std::string::npos)
      throw std::runtime_error("no key in:\n" + started);
    key_ = started.substr(at + 22, started.find('\n', at) - at - 22);
    run_command(dev_ + " create-team bench bench-pass >/dev/null");
    std::ifstream pid_file(dir_ / "qv-backend.pid");
    pid_file >> pid_;

    Connection c(port_);
    const auto login = c.request("POST", "/rest/v1/rpc/map_team_login", {"apikey: " + key_},
                                 R"({"p_login_name":"bench","p_password":"bench-pass"})");
    token_ = nlohmann::json::parse(login.body).at(0).at("device_token").get<std::string>();
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < 1000; ++i) {
      const std::string n = std::to_string(i);
      rows.push_back({{"route_number", 7},
                      {"sort_order", i},
                      {"nickname", "Stop " + n},
                      {"address", n + " Main Street, Springfield, 12345"},
                      {"lat", 52 + i / 1000.0},
                      {"lon", 5 + i / 1000.0},
                      {"customer_name", "Customer " + n},
                      {"service_names", {"Garbage 2x95gal weekly", "Recycling 1x95gal biweekly"}},
                      {"service_colors", {"#3b7d23", "#1f5fa8"}},
                      {"frequency", "weekly"},
                      {"cart_count", 2},
                      {"gallons_per_cart", 95},
                      {"notes", "Cans by the side gate"}});
    }
    const auto inserted =
        c.request("POST", "/rest/v1/map_published_waypoints", headers(), rows.dump());
    if (inserted.status != 201)
      throw std::runtime_error("the stops were not written: " + inserted.body);
  }
  ~Backend() {
    try {
      run_command(dev_ + " stop >/dev/null 2>&1");
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  int port() const { return port_; }
  std::vector<std::string> headers() const {
    return {"apikey: " + key_, "x-team-token: " + token_};
  }

  // The server's CPU so far, in nanoseconds, over all its threads.
  double cpu_ns() const {
    double total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
      std::ifstream in(task.path() / "schedstat");
      double ns = 0;
      if (in >> ns)
        total += ns;
    }
    return total;
  }

 private:
  fs::path dir_;
  std::string env_, dev_, key_, token_;
  int port_ = 0;
  long pid_ = 0;
};

std::unique_ptr<Backend>& backend() {
  static std::unique_ptr<Backend> b;
  return b;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ServerReply(benchmark::State& state) {
  auto& b = backend();
  if (!b) {
    state.SkipWithError("no backend (see the message above)");
    return;
  }
  const int stops = static_cast<int>(state.range(0));
  const std::string target =
      "/rest/v1/map_published_waypoints?select=*&route_number=eq.7&order=sort_order&limit=" +
      std::to_string(stops);
  // Plain; what a browser asks for (the server chooses); Brotli alone; gzip alone.
  const std::array<const char*, 4> accepts = {"identity", "gzip, deflate, br", "br", "gzip"};
  const std::array<const char*, 4> names = {"plain", "chosen", "br", "gzip"};
  std::array<std::vector<double>, 4> cpu;
  std::array<std::size_t, 4> bytes{};
  std::string chosen;
  Connection c(b->port());
  for (auto _ : state) {
    // In turn, so that a busier moment of the machine counts against each alike.
    for (std::size_t k = 0; k < accepts.size(); ++k) {
      auto headers = b->headers();
      headers.push_back(std::string("Accept-Encoding: ") + accepts[k]);
      const double before = b->cpu_ns();
      const auto reply = c.request("GET", target, headers);
      cpu[k].push_back(b->cpu_ns() - before);
      if (reply.status != 200) {
        state.SkipWithError("the read failed");
        return;
      }
      bytes[k] = reply.body.size();
      if (k == 1)
        chosen = reply.encoding;
    }
  }
  const double plain = median(cpu[0]) / 1e3;
  state.counters["plain_KB"] = static_cast<double>(bytes[0]) / 1000;
  state.counters["plain_us"] = plain;
  std::string over;
  for (std::size_t k = 1; k < accepts.size(); ++k) {
    const double us = median(cpu[k]) / 1e3;
    const std::string name = names[k];
    state.counters[name + "_us"] = us;
    state.counters[name + "_extra_pct"] = 100 * (us / plain - 1);
    state.counters[name + "_left_pct"] =
        100.0 * static_cast<double>(bytes[k]) / static_cast<double>(bytes[0]);
    if (us > 1.2 * plain)
      over += " " + name;
  }
  state.SetLabel("chosen " + (chosen.empty() ? std::string("plain") : chosen) +
                 (over.empty() ? ", all within 20 %" : ", over 20 %:" + over));
}

}  // namespace

int main(int argc, char** argv) {
  // The backend only when a server benchmark is to run (read before Initialize takes
  // the flags out).
  bool server = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.rfind("--benchmark_filter=", 0) == 0)
      server = arg.find("Server") != std::string_view::npos || arg.substr(19) == "." ||
               arg.substr(19) == "all";
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  for (const int stops : kStops) {
    // Enough replies for a steady median, each coding in turn.
    const auto replies = std::clamp<benchmark::IterationCount>(30'000 / stops, 200, 800);
    benchmark::RegisterBenchmark("BM_ServerReply", BM_ServerReply)
        ->Arg(stops)
        ->Iterations(replies)
        ->Unit(benchmark::kMillisecond);
  }
  if (server) {
    try {
      backend() = std::make_unique<Backend>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "backend_compress_bench: no backend for BM_ServerReply: %s\n", e.what());
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  backend().reset();
  benchmark::Shutdown();
  return 0;
}
