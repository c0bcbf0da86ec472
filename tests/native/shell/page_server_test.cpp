#include "shell/page_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "app/page_table.hpp"
#include "support/loopback.hpp"
#include "support/raw_http.hpp"

namespace qv::shell {
namespace {

using qv::test::connect_to;
using qv::test::free_port;

class RunningPageServer : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    ASSERT_EQ(server_.start("127.0.0.1", port_, std::chrono::seconds(5)), std::nullopt);
  }
  void TearDown() override { server_.stop(); }

  PageServer server_{embedded_pages(), std::nullopt};
  std::uint16_t port_ = 0;
};

// A page of another site whose name resolves to loopback sends its own name as Host.
TEST_F(RunningPageServer, AnswersOnlyRequestsNamingItselfAsHost) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},        {"localhost:" + port, 200}, {"LocalHost:" + port, 200},
      {"attacker.example:" + port, 421}, {"127.0.0.1", 421},         {"localhost:1" + port, 421},
      {"127.0.0.1.nip.io:" + port, 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    for (const char* path : {"/index.html", "/shared/settings.js"}) {
      auto res = client.Get(path, {{"Host", c.host}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
      if (c.status == 421) {
        EXPECT_EQ(res->body.find("export"), std::string::npos);
      }
    }
  }
}

// Endless header lines are refused once the cap is passed, not read to the end.
TEST_F(RunningPageServer, RefusesOversizedHeadersWithoutReadingThemAll) {
  const int sock = connect_to(port_);
  ASSERT_GE(sock, 0);
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  const std::string head =
      "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::string line = "X-Fill: " + std::string(1000, 'a') + "\r\n";
  std::string chunk;
  while (chunk.size() < 64 * 1024)
    chunk += line;
  constexpr std::size_t kOffered = 128u << 20;
  std::size_t sent = 0;
  std::string pending = head;
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{sock, static_cast<short>(POLLIN | (sent < kOffered ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 1000) <= 0)
      continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = read(sock, buf, sizeof buf);
      if (n > 0)
        reply.append(buf, static_cast<std::size_t>(n));
      if (n <= 0 || reply.find("\r\n") != std::string::npos)
        break;
      continue;
    }
    if (pending.empty())
      pending = chunk;
    const ssize_t n = send(sock, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN)
      break;
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      pending.erase(0, static_cast<std::size_t>(n));
    }
  }
  close(sock);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 431");
  EXPECT_LT(sent, kOffered / 4);
}

// Clients that open a request and never finish its headers hold no worker.
TEST_F(RunningPageServer, SlowClientsDoNotStallAPageLoad) {
  const std::string partial =
      "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Sl";
  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) {
    const int sock = connect_to(port_);
    ASSERT_GE(sock, 0);
    ASSERT_EQ(send(sock, partial.data(), partial.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(partial.size()));
    slow.push_back(sock);
  }
  httplib::Client client("127.0.0.1", port_);
  // Well under the time a stalled worker waits for the rest of a header.
  client.set_connection_timeout(4, 0);
  client.set_read_timeout(4, 0);
  auto res = client.Get("/index.html");
  for (int sock : slow)
    close(sock);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(PageServer, AnswersOneByteRangeAtMost) {
  const std::string page = *embedded_pages().content("/index.html");
  const std::string size = std::to_string(page.size());
  ASSERT_GT(page.size(), 20u);
  PageServer server(embedded_pages(), std::nullopt);
  const std::uint16_t port = free_port();
  ASSERT_EQ(server.start("127.0.0.1", port, std::chrono::seconds(5)), std::nullopt);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);

  struct Case {
    const char* range;
    int status;
    std::string content_range;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=5-9", 206, "bytes 5-9/" + size, page.substr(5, 5)},
      {"bytes=5-99999999", 206, "bytes 5-" + std::to_string(page.size() - 1) + "/" + size,
       page.substr(5)},
      {"bytes=-3", 206, "", page.substr(page.size() - 3)},
      {"bytes=0-,0-", 416, "bytes */" + size, ""},
      {"bytes=0-1,4-5,9-", 416, "bytes */" + size, ""},
      {"bytes=99999999-", 416, "bytes */" + size, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = client.Get("/index.html", {{"Range", c.range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.content_range.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    }
    EXPECT_EQ(res->body, c.body);
  }
  auto whole = client.Get("/index.html");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, page);
  server.stop();
}

// Past the page server's connection bound, connections that state a body and send
// none of it, or stop after a few bytes, or send it just above the minimum rate, make
// room for a new client: its page is served and its write refused as ever, and once the
// flood has ended a write is refused at once.
TEST(PageServer, AnswersNewClientsBesideFloodsOfBodies) {
  const qvb::http::Limits limits = page_server_limits();
  struct Flood {
    const char* name;
    std::size_t length;
    std::string sent;
    std::size_t trickle = 0;  // bytes every 50 ms
  };
  const Flood floods[] = {
      {"declared bodies that send nothing", limits.body_bytes, ""},
      {"bodies that stop after a few bytes", 100, "{\"a\""},
      {"bodies that trickle just above the minimum rate", limits.body_bytes, "",
       limits.body_min_rate / 20 + 64},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    PageServer server(embedded_pages(), std::nullopt);
    const std::uint16_t port = free_port();
    ASSERT_EQ(server.start("127.0.0.1", port, std::chrono::seconds(5)), std::nullopt);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::vector<qv::test::Socket> flooding;
    // Each head asks to be told to go on: so the test knows when the server has read it.
    for (std::size_t i = 0; i < limits.max_connections + 8; ++i)
      flooding.push_back(qv::test::sent(port, "POST /index.html HTTP/1.1\r\n" + host +
                                                  "Expect: 100-continue\r\nContent-Length: " +
                                                  std::to_string(flood.length) + "\r\n\r\n"));
    qv::test::await_continue(flooding);
    for (const auto& s : flooding)
      send(s.fd(), flood.sent.data(), flood.sent.size(), MSG_NOSIGNAL);
    // Well before the flood's connections reach the request deadline, which would
    // make room too.
    const auto bound =
        std::chrono::duration_cast<std::chrono::milliseconds>(limits.request_deadline / 2);
    const std::string get = "GET /index.html HTTP/1.1\r\n" + host + "\r\n";
    const std::string post = "POST /index.html HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}";
    {
      const qv::test::Trickle trickle(flooding, flood.trickle);
      EXPECT_GE(qv::test::answered(port, get, 200, bound).fd(), 0) << "a new client's page";
      EXPECT_GE(qv::test::answered(port, post, 405, bound).fd(), 0) << "a new client's write";
    }
    flooding.clear();
    EXPECT_GE(qv::test::answered(port, post, 405, std::chrono::milliseconds(5000)).fd(), 0)
        << "a write after the flood";
    server.stop();
  }
}

}  // namespace
}  // namespace qv::shell
