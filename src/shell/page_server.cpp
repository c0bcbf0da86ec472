#include "shell/page_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/byte_range.hpp"
#include "app/page_lookup.hpp"
#include "shell/settings_module.hpp"

namespace qv::shell {
namespace {

// Reuse of a port in TIME_WAIT only: SO_REUSEPORT (the library's default) would let a
// second instance bind the same port and split the connections with the first.
void listener_socket_options(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  // A restarted instance must not inherit the listener.
  fcntl(sock, F_SETFD, fcntl(sock, F_GETFD) | FD_CLOEXEC);
}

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

// At most one byte range is answered: the library would answer a list of ranges with
// a part per range, so a short header could ask for the same bytes thousands of
// times. A single range is handed to the library already cut to the body, since it
// writes Content-Range from the range as asked. False when the answer is 416.
bool take_one_range(const httplib::Request& req, httplib::Response& res, std::size_t size) {
  if (!req.has_header("Range"))
    return true;
  const auto range = answer_byte_range(req.get_header_value("Range"), size);
  auto& ranges = const_cast<httplib::Request&>(req).ranges;  // the library's own request
  switch (range.kind) {
    case ByteRangeAnswer::Kind::unsatisfiable:
      ranges.clear();
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return false;
    case ByteRangeAnswer::Kind::part:
      ranges = {{static_cast<ssize_t>(range.first), static_cast<ssize_t>(range.last)}};
      return true;
    case ByteRangeAnswer::Kind::whole:
      ranges.clear();
      return true;
  }
  return true;
}

}  // namespace

PageServer::PageServer(const PageTable& pages, std::optional<std::string> settings_module)
    : pages_(pages), settings_module_(std::move(settings_module)) {}

PageServer::~PageServer() {
  stop();
}

void PageServer::install_routes() {
  // HEAD requests are answered by the GET handler without a body.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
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
    if (!take_one_range(req, res, body->size()))
      return;
    res.set_content(std::move(*body), std::string(content_type_for(*key)));
  });
  const auto refuse = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("Method not allowed", "text/plain; charset=utf-8");
  };
  server_->Post(".*", refuse);
  server_->Put(".*", refuse);
  server_->Patch(".*", refuse);
  server_->Delete(".*", refuse);
  server_->Options(".*", refuse);
}

std::optional<std::string> PageServer::start(const std::string& host, std::uint16_t port,
                                             std::chrono::milliseconds patience) {
  if (port == 0)
    return "the page server's port is not set";
  server_ = std::make_unique<httplib::Server>();
  server_->set_socket_options(listener_socket_options);
  // Idle connections are held at most a second, so closing the server never waits long.
  server_->set_keep_alive_timeout(1);
  install_routes();

  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!server_->bind_to_port(host, port)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      server_.reset();
      return "cannot listen on " + host + ":" + std::to_string(port) + ": " +
             bind_error_text(host, port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  listener_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
  return std::nullopt;
}

void PageServer::close_listener() {
  if (server_)
    server_->stop();
}

void PageServer::stop() {
  if (server_)
    server_->stop();
  if (listener_.joinable())
    listener_.join();
  server_.reset();
}

}  // namespace qv::shell
