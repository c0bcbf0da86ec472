#include "shell/page_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/page_table.hpp"

namespace qv::shell {
namespace {

std::uint16_t free_port() {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  close(sock);
  return ntohs(addr.sin_port);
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

}  // namespace
}  // namespace qv::shell
