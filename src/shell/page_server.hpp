#pragma once

// The HTTP server that hands the embedded pages to the web view: bound to loopback on
// one fixed port, so the pages' origin (and with it their browser storage) stays the
// same across restarts. It answers GET and HEAD from the page table only; no command
// is reachable through it. Only requests naming this server as Host are answered.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/page_table.hpp"
#include "http/http_server.hpp"

namespace qv::shell {

// The HTTP layer's bounds for the page server.
qvb::http::Limits page_server_limits();

// Whether a Host header names the page server itself: "127.0.0.1:PORT" or
// "localhost:PORT". Anything else is answered 421.
bool page_host_allowed(std::string_view host_header, std::uint16_t port);

class PageServer {
 public:
  // `settings_module`: the answer for the settings module, when it differs from the
  // embedded file. `pages` must outlive the server.
  PageServer(const PageTable& pages, std::optional<std::string> settings_module);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Binds host:port (SO_REUSEADDR only, so a second instance cannot share the port)
  // and starts serving. While the port is taken, tries again until `patience` has
  // passed. Returns the reason on failure.
  std::optional<std::string> start(const std::string& host, std::uint16_t port,
                                   std::chrono::milliseconds patience);

  // Closes the listening socket, so another process may bind the port; open
  // connections are served until stop().
  void close_listener();

  // Closes the listener and waits for the serving threads. Idempotent.
  void stop();

 private:
  void install_routes(std::uint16_t port);

  const PageTable& pages_;
  std::optional<std::string> settings_module_;
  std::string content_policy_;
  std::unique_ptr<qvb::http::Server> server_;
  std::thread listener_;
};

}  // namespace qv::shell
