/*
 * Runs an httplib server on a background thread, on a loopback port picked by the system. A test
 * sets its replies with script(), gives the client an address from url() and afterwards reads
 * requests(). Replies, position and record share one mutex, since the test and the server's
 * threads both use them.
 */
#pragma once

// A loopback HTTP server for the download tests: each request to the interpreter
// paths is answered by the next scripted handler (the last one repeats), and every
// request is recorded.

#include <httplib.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LoopbackServer() {
    // A proxy from the environment must not stand between the client and loopback.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    // The handler is copied under the lock and called after it is released, so a reply that sleeps
    // does not block requests() or script().
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        // Recorded before a handler is picked, so requests answered with 404 count too.
        requests_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
        // With two handlers, successive requests get 0, 1, 1 and so on.
        if (!script_.empty())
          handler = script_[std::min(next_++, script_.size() - 1)];
      }
      if (handler) {
        handler(req, res);
      } else {
        res.status = 404;
      }
    };
    server_.Post(".*", serve);
    server_.Get(".*", serve);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Without this wait, a server destroyed at once could be told to stop before it runs, and the
    // join might hang.
    while (!server_.is_running())
      std::this_thread::yield();
  }
  ~LoopbackServer() {
    // Stopping ends the listen call, which lets the join return.
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Starts again at the first handler but keeps the requests recorded so far.
  void script(std::vector<Handler> handlers) {
    std::lock_guard lock(mutex_);
    script_ = std::move(handlers);
    next_ = 0;
  }
  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  static Handler status(int code, std::string body = "busy") {
    return [code, body](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_content(body, "text/plain");
    };
  }
  // The body is not checked, so tests can also send text that is not JSON under this content type.
  static Handler json(std::string body) {
    return [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    };
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Handler> script_;
  std::size_t next_ = 0;
  std::vector<RecordedRequest> requests_;
};

}  // namespace qv::test
