// The shared HTTP client against loopback peers: the body cap at its boundary, a
// refused reply kept from the sink, and the time limits that end a transfer whose peer
// goes quiet.

#include "app/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "routing_osm/loopback_server.hpp"

namespace qv {
namespace {

using qv::test::LoopbackServer;
using namespace std::chrono_literals;

// What a sink was handed.
struct Received {
  int starts = 0;
  std::optional<std::uint64_t> length;
  std::string body;

  HttpBodySink sink() {
    HttpBodySink s;
    s.on_start = [this](std::optional<std::uint64_t> l) {
      ++starts;
      length = l;
    };
    s.on_data = [this](const char* data, std::size_t size) {
      body.append(data, size);
      return true;
    };
    return s;
  }
};

HttpClientOptions plain_http() {
  HttpClientOptions o;
  o.protocols = "http";
  o.total_timeout = 20s;  // a backstop only: no case here should come near it
  return o;
}

LoopbackServer::Handler chunked(std::size_t size) {
  return [size](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/plain", [size](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= size) {
            sink.done();
          } else {
            const std::string piece(std::min<std::size_t>(size - offset, 256), 'x');
            sink.write(piece.data(), piece.size());
          }
          return true;
        });
  };
}

TEST(HttpClient, BodyCapAndRefusedReplies) {
  constexpr std::uint64_t kCap = 1000;
  struct Case {
    const char* what;
    LoopbackServer::Handler handler;
    HttpEnd end;
    std::size_t delivered;  // bytes the sink may have; over the cap it holds at most the cap
    int starts;
  };
  const Case cases[] = {
      {"chunked, exactly the cap", chunked(kCap), HttpEnd::complete, kCap, 1},
      {"chunked, one byte over", chunked(kCap + 1), HttpEnd::too_large, kCap, 1},
      {"stated length, exactly the cap", LoopbackServer::json(std::string(kCap, 'x')),
       HttpEnd::complete, kCap, 1},
      {"stated length, one byte over", LoopbackServer::json(std::string(kCap + 1, 'x')),
       HttpEnd::too_large, 0, 0},
      {"refused with a body", LoopbackServer::status(500, std::string(kCap, 'x')), HttpEnd::refused,
       0, 0},
  };
  LoopbackServer server;
  HttpClient client(plain_http());
  ASSERT_TRUE(client.ready());
  for (const Case& c : cases) {
    server.script({c.handler});
    Received got;
    const HttpResult r = client.get(server.url("/body"), kCap, got.sink());
    EXPECT_EQ(r.end, c.end) << c.what << ": " << r.error;
    EXPECT_EQ(got.starts, c.starts) << c.what;
    if (c.end == HttpEnd::complete) {
      EXPECT_EQ(got.body.size(), c.delivered) << c.what;
    } else {
      EXPECT_LE(got.body.size(), c.delivered) << c.what;
    }
    if (c.end == HttpEnd::refused) {
      EXPECT_EQ(r.status, 500) << c.what;
    }
  }
}

// Holds a server's handler until the test ends (or a bound passes).
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;

  void wait() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 30s, [this] { return open; });
  }
  ~Gate() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

// A loopback port whose connections the kernel completes but nobody ever reads.
struct SilentListener {
  int fd = -1;
  int port = 0;

  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (fd >= 0)
      ::close(fd);
  }
};

TEST(HttpClient, QuietPeersEndWithinTheirLimits) {
  LoopbackServer server;
  Gate gate;  // after the server, so that it opens before the server stops
  server.script({[&gate](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(2, "text/plain",
                             [&gate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) {
                                 gate.wait();
                                 return false;
                               }
                               sink.write("{", 1);
                               return true;
                             });
  }});
  SilentListener silent;

  HttpClientOptions handshake = plain_http();
  handshake.protocols = "https";
  handshake.connect_timeout = 300ms;
  HttpClientOptions stall = plain_http();
  stall.stall_timeout = 1s;
  struct Case {
    const char* what;
    HttpClientOptions options;
    std::string url;
    bool body_started;
  };
  const Case cases[] = {
      {"handshake never answered", handshake,
       "https://127.0.0.1:" + std::to_string(silent.port) + "/", false},
      {"body stalls", stall, server.url("/stall"), true},
  };
  for (const Case& c : cases) {
    HttpClient client(c.options);
    ASSERT_TRUE(client.ready());
    Received got;
    const auto start = std::chrono::steady_clock::now();
    const HttpResult r = client.get(c.url, 1000, got.sink());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.end, HttpEnd::failed) << c.what;
    EXPECT_EQ(r.body_started, c.body_started) << c.what;
    EXPECT_FALSE(r.error.empty()) << c.what;
    // Well under the 20 s backstop: the limit under test ended it, not the overall one.
    EXPECT_LT(took, 12s) << c.what;
  }
}

TEST(HttpClient, UrlSchemes) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"https://example.org/", "https://", true},
      {"HTTPS://example.org/", "https://", true},
      {"http://example.org/", "https://", false},
      {"https:/", "https://", false},
      {"Http://x", "http://", true},
      {"", "http://", false},
  };
  for (const auto& [url, scheme, expected] : cases)
    EXPECT_EQ(has_url_scheme(url, scheme), expected) << url << " " << scheme;
}

}  // namespace
}  // namespace qv
