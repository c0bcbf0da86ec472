#include "shell/page_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "app/content_policy.hpp"
#include "app/page_lookup.hpp"
#include "http/http_server.hpp"
#include "shell/settings_module.hpp"

namespace qv::shell {
namespace {

// The errno of a plain bind attempt with the same options, for the failure message.
std::string bind_error_text(const std::string& host, std::uint16_t port) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0)
    return std::strerror(errno);
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::string text = "the address is not available";
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    text = "the host is not an IPv4 address";
  } else if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    text = std::strerror(errno);
  }
  close(sock);
  return text;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

}  // namespace

// The page server lives inside the window's process and serves one user's pages:
// a handful of workers, one event-loop thread, and qv-backend's bounds on header
// size, slow clients and open connections, so no local program can starve the pages
// or swell the window's memory.
qvb::http::Limits page_server_limits() {
  qvb::http::Limits limits;
  limits.body_bytes = 64 * 1024;  // past it 413; below, a body is never read (no route takes one)
  limits.workers = 4;
  limits.io_threads = 1;
  return limits;
}

bool page_host_allowed(std::string_view host_header, std::uint16_t port) {
  const std::size_t colon = host_header.rfind(':');
  if (colon == std::string_view::npos || host_header.substr(colon + 1) != std::to_string(port))
    return false;
  const std::string_view name = host_header.substr(0, colon);
  return name == "127.0.0.1" || same_text_ignoring_case(name, "localhost");
}

PageServer::PageServer(const PageTable& pages, std::optional<std::string> settings_module)
    : pages_(pages), settings_module_(std::move(settings_module)) {
  const std::optional<std::string> settings =
      settings_module_ ? settings_module_ : pages_.content(std::string(kSettingsModuleKey));
  content_policy_ = content_security_policy(settings.value_or(""));
}

PageServer::~PageServer() {
  stop();
}

void PageServer::install_routes(std::uint16_t port) {
  // A page of another site whose name was made to resolve to loopback reaches this
  // server with its own name as Host: it is not answered.
  const auto from_own_origin = [port](const qvb::http::Request& req, qvb::http::Response& res) {
    if (req.get_header_value_count("Host") == 1 &&
        page_host_allowed(req.get_header_value("Host"), port))
      return true;
    res.status = 421;
    res.set_content("Misdirected request", "text/plain; charset=utf-8");
    return false;
  };
  // No route reads a body: a request that states one is answered from its head.
  const auto bodiless = qvb::http::RouteRule::bodiless();
  // HEAD requests are answered by the GET handler without a body.
  server_->route(
      "GET", ".*",
      [this, from_own_origin](const auto& req, auto& res) {
        if (!from_own_origin(req, res))
          return;
        const std::optional<std::string> key =
            resolve_page_key(req.target, [this](std::string_view k) { return pages_.contains(k); });
        if (!key) {
          res.status = 404;
          res.set_content("Not found", "text/plain; charset=utf-8");
          return;
        }
        std::optional<std::string> body;
        if (*key == kSettingsModuleKey && settings_module_) {
          body = settings_module_;
        } else {
          body = pages_.content(*key);
        }
        if (!body) {
          res.status = 500;
          res.set_content("Page content is damaged", "text/plain; charset=utf-8");
          return;
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_header("Content-Security-Policy", content_policy_);
        res.set_content(std::move(*body), std::string(content_type_for(*key)));
        res.byte_ranges = true;
      },
      bodiless);
  const auto refuse = [from_own_origin](const auto& req, auto& res) {
    if (!from_own_origin(req, res))
      return;
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("Method not allowed", "text/plain; charset=utf-8");
  };
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
    server_->route(method, ".*", refuse, bodiless);
}

std::optional<std::string> PageServer::start(const std::string& host, std::uint16_t port,
                                             std::chrono::milliseconds patience) {
  if (port == 0)
    return "the page server's port is not set";
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    server_ = std::make_unique<qvb::http::Server>(page_server_limits());
    if (server_->bind(host, port))
      break;
    server_.reset();
    if (std::chrono::steady_clock::now() >= deadline)
      return "cannot listen on " + host + ":" + std::to_string(port) + ": " +
             bind_error_text(host, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  install_routes(port);
  listener_ = std::thread([server = server_.get()] { server->run(); });
  return std::nullopt;
}

void PageServer::close_listener() {
  if (server_)
    server_->close_listener();
}

void PageServer::stop() {
  if (server_)
    server_->stop();
  if (listener_.joinable())
    listener_.join();
  server_.reset();
}

}  // namespace qv::shell
