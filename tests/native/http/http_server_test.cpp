#include "http/http_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.hpp"

namespace qvb::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest wait for a state a test needs.
constexpr auto kWait = 20s;

// A server on a free loopback port, run on a thread of its own until destroyed.
class Running {
 public:
  Running(Limits limits, const std::function<void(Server&)>& routes) : server_(limits) {
    routes(server_);
    for (int attempt = 0; attempt < 20 && !bound_; ++attempt)
      bound_ = server_.bind("127.0.0.1", port_ = qv::test::free_port());
    if (bound_)
      thread_ = std::thread([this] { server_.run(); });
  }
  ~Running() {
    server_.stop();
    if (thread_.joinable())
      thread_.join();
  }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }

 private:
  Server server_;
  std::uint16_t port_ = 0;
  bool bound_ = false;
  std::thread thread_;
};

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A connection that has sent `text`.
Socket sent(std::uint16_t port, const std::string& text) {
  Socket s(qv::test::connect_to(port));
  if (s.fd() >= 0)
    ::send(s.fd(), text.data(), text.size(), MSG_NOSIGNAL);
  return s;
}

struct Reply {
  int status = 0;  // 0: closed (or nothing within kWait) before a whole reply came
  std::string head;
};

// Reads one reply whole: its head, then as many body bytes as it states.
Reply read_reply(const Socket& s) {
  std::string bytes;
  const auto deadline = Clock::now() + kWait;
  std::size_t want = std::string::npos;
  while (Clock::now() < deadline) {
    if (const auto end = bytes.find("\r\n\r\n"); want == std::string::npos && end != bytes.npos) {
      const auto at = bytes.find("Content-Length: ");
      want = end + 4 + (at < end ? std::stoul(bytes.substr(at + 16)) : 0);
    }
    if (bytes.size() >= want)
      return {std::stoi(bytes.substr(9, 3)), bytes.substr(0, bytes.find("\r\n\r\n"))};
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    char buf[4096];
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0)
      break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

// Whether the server has closed `s` (now, or within kWait when `wait`).
bool closed(const Socket& s, bool wait = true) {
  const auto deadline = Clock::now() + kWait;
  do {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, wait ? 100 : 0) > 0) {
      char byte;
      if (::recv(s.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
        return true;
    }
  } while (wait && Clock::now() < deadline);
  return false;
}

// How many of `sockets` the server has closed, once it has closed one (or kWait has
// passed).
std::size_t closed_any(const std::vector<Socket>& sockets) {
  const auto deadline = Clock::now() + kWait;
  std::size_t gone = 0;
  while (gone == 0 && Clock::now() < deadline) {
    std::vector<pollfd> p;
    for (const auto& s : sockets)
      p.push_back({s.fd(), POLLIN, 0});
    ::poll(p.data(), p.size(), 100);
    for (const auto& s : sockets)
      gone += closed(s, false);
  }
  return gone;
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// A new client's connection once a request on it has been answered 200; it is kept
// open (and so idle). A client closed on accept tries again, until kWait has passed.
Socket served(std::uint16_t port) {
  const auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    Socket s = sent(port, kGet);
    if (read_reply(s).status == 200)
      return s;
    std::this_thread::sleep_for(20ms);
  }
  return Socket();
}

constexpr std::size_t kBound = 4;
const char* const kHalfLine = "GET / HT";
const char* const kHalfHeaders = "GET / HTTP/1.1\r\nHost: x\r\nX-Fi";

// A small connection bound; no deadline closes a connection first.
Limits bounded(std::chrono::milliseconds head_grace) {
  Limits limits;
  limits.max_connections = kBound;
  limits.head_grace = head_grace;
  limits.request_deadline = 10min;
  limits.line_deadline = 10min;
  limits.workers = 2;
  // One event-loop thread: the end of a reply is handled before the next client is
  // accepted, so a client that has its answer finds its connection listed as idle.
  limits.io_threads = 1;
  return limits;
}

void answer_ok(Server& server) {
  server.route("GET", "/",
               [](const Request&, Response& res) { res.set_content("ok", "text/plain"); });
}

// At the bound, half-sent heads make room for a new client even within their grace
// when no connection is idle, whether their request line or their headers are
// unfinished.
TEST(HttpServerConnections, HalfSentHeadsNeverShutNewClientsOut) {
  for (const char* head : {kHalfLine, kHalfHeaders}) {
    SCOPED_TRACE(head);
    Running server(bounded(1h), answer_ok);
    ASSERT_TRUE(server.bound());
    std::vector<Socket> half;
    for (std::size_t i = 0; i < kBound; ++i)
      half.push_back(sent(server.port(), head));
    const Socket client = served(server.port());
    ASSERT_GE(client.fd(), 0) << "no new client was served";
    EXPECT_EQ(closed_any(half), 1u) << "one half-sent head makes room for the one new client";
  }
}

// Idle connections make room first, the longest idle first, while half-sent heads are
// within their grace; past it a head counts as idle from its grace's end.
TEST(HttpServerConnections, HalfSentHeadsWithinTheirGraceGoAfterIdleConnections) {
  for (const auto grace : {std::chrono::milliseconds(1h), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(grace.count());
    Running server(bounded(grace), answer_ok);
    ASSERT_TRUE(server.bound());
    const Socket idle_first = served(server.port());
    const Socket idle_second = served(server.port());
    std::vector<Socket> heads;
    heads.push_back(sent(server.port(), kHalfLine));
    heads.push_back(sent(server.port(), kHalfHeaders));
    // The bound is reached: each new client closes one connection.
    const Socket a = served(server.port());
    EXPECT_TRUE(closed(idle_first));
    const Socket b = served(server.port());
    EXPECT_TRUE(closed(idle_second));
    const Socket c = served(server.port());
    if (grace > 0ms) {
      EXPECT_TRUE(closed(a));
      for (const auto& h : heads)
        EXPECT_FALSE(closed(h, false));
    } else {
      EXPECT_EQ(closed_any(heads), 1u);
      EXPECT_FALSE(closed(a, false));
    }
    EXPECT_FALSE(closed(b, false));
  }
}

// Holds the handlers that enter it until it is opened.
class Latch {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool entered_by(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return entered_ == n; });
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// Large bodies' handlers take turns, so that small requests are answered while every
// turn is taken; a large request that waits past its bound is told to come back.
TEST(HttpServerLargeBodies, WaitTheirTurnWhileSmallRequestsAreAnswered) {
  Latch latch;
  Limits limits;
  limits.workers = 3;
  limits.io_threads = 1;
  limits.large_body_bytes = 1024;
  limits.large_bodies = 1;
  limits.request_deadline = 1s;  // a large request waits four of them for its turn
  Running server(limits, [&](Server& s) {
    answer_ok(s);
    s.route("POST", "/write", [&](const Request&, Response& res) {
      latch.enter();
      res.status = 201;
    });
  });
  // A handler still held is let go before the server waits for its workers.
  struct Opens {
    Latch& latch;
    ~Opens() { latch.open(); }
  } opens{latch};
  ASSERT_TRUE(server.bound());
  const std::string large =
      "POST /write HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'x');

  const Socket first = sent(server.port(), large);
  ASSERT_TRUE(latch.entered_by(1));
  const Socket second = sent(server.port(), large);
  const Socket third = sent(server.port(), large);
  EXPECT_EQ(read_reply(sent(server.port(), kGet)).status, 200);
  for (const Socket* s : {&second, &third}) {
    const Reply r = read_reply(*s);
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.head.find("\r\nRetry-After: "), std::string::npos) << r.head;
  }
  EXPECT_EQ(latch.entered(), 1);
  latch.open();
  EXPECT_EQ(read_reply(first).status, 201);
  // The turn is handed on: the next large request runs at once.
  EXPECT_EQ(read_reply(sent(server.port(), large)).status, 201);
}

}  // namespace
}  // namespace qvb::http
