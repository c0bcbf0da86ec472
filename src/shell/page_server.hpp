#pragma once

// The HTTP server that hands the embedded pages to the web view: bound to loopback on
// one fixed port, so the pages' origin (and with it their browser storage) stays the
// same across restarts. It answers GET and HEAD from the page table only; no command
// is reachable through it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/page_table.hpp"

namespace httplib {
class Server;
}

namespace qv::shell {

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

  // Closes the listening socket at once, so another process may bind the port; open
  // connections finish on their own.
  void close_listener();

  // Closes the listener and waits for the serving threads. Idempotent.
  void stop();

 private:
  void install_routes();

  const PageTable& pages_;
  std::optional<std::string> settings_module_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
};

}  // namespace qv::shell
