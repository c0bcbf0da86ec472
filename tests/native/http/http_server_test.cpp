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

#include "http/http_message.hpp"
#include "support/loopback.hpp"
#include "support/raw_http.hpp"

namespace qvb::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest wait for a state a test needs.
constexpr auto kWait = qv::test::kRawWait;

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

using qv::test::closed;
using qv::test::closed_any;
using qv::test::read_reply;
using qv::test::Reply;
using qv::test::sent;
using qv::test::Socket;

const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// A new client's connection once a request on it has been answered 200; it is kept
// open (and so idle). A client closed on accept tries again, until kWait has passed.
Socket served(std::uint16_t port) {
  return qv::test::answered(port, kGet, 200);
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

// POST /keyed needs a key, POST /open does not, GET /page reads no body, and
// POST /object/NAME needs a key and refuses the name "bad" itself (400). Each handler
// answers 200 when it has the body it expects. The key check takes "Key: good".
constexpr std::size_t kStatedBody = 64 * 1024;
void answer_by_rule(Server& server) {
  const auto whole = [](const Request& req, Response& res) {
    res.status = req.body.size() == kStatedBody ? 200 : 500;
  };
  server.route("POST", "/keyed", whole, RouteRule::keyed());
  server.route("POST", "/open", whole);
  server.route(
      "GET", "/page",
      [](const Request& req, Response& res) { res.status = req.body.empty() ? 200 : 500; },
      RouteRule::bodiless());
  server.route("POST", "/object/(\\w+)", whole,
               RouteRule::keyed([](const Request& head, Response& res) {
                 if (head.matches[1] != "bad")
                   return false;
                 res.status = 400;
                 return true;
               }));
  server.set_key_check([](const Request& head, Response& res) {
    if (head.get_header_value("Key") == "good")
      return false;
    res.status = 401;
    return true;
  });
}

// A request that states a body is answered from its head, its body left unread and its
// connection closed, where the body cannot change the answer: no route takes it, its
// route refuses the head or needs a key that the head lacks, or its route reads no body.
// Elsewhere the server asks for the body (100) and the handler gets it whole.
TEST(HttpServerHeads, AnsweredFromTheHeadWhereTheBodyCannotChangeTheAnswer) {
  Running server(Limits{}, answer_by_rule);
  ASSERT_TRUE(server.bound());
  struct Case {
    const char* line;  // method and path
    const char* key;
    int status;  // 100: the body is asked for
  };
  const Case cases[] = {
      {"POST /keyed", "", 401},       {"POST /keyed", "bad", 401},
      {"POST /keyed", "good", 100},   {"POST /open", "", 100},
      {"GET /page", "", 200},         {"POST /nowhere", "good", 404},
      {"PUT /open", "good", 404},     {"POST /object/bad", "", 400},
      {"POST /object/good", "", 401}, {"POST /object/good", "good", 100},
  };
  // What is sent of the body with the head is a request of its own: a server that read
  // on after its answer would answer that too.
  const std::string first_bytes = "GET /page HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string rest(kStatedBody - first_bytes.size(), 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + ", key " + c.key);
    const Socket s =
        sent(server.port(), std::string(c.line) + " HTTP/1.1\r\nHost: x\r\nKey: " + c.key +
                                "\r\nExpect: 100-continue\r\nContent-Length: " +
                                std::to_string(kStatedBody) + "\r\n\r\n" + first_bytes);
    const Reply first = read_reply(s);
    EXPECT_EQ(first.status, c.status) << first.head;
    if (c.status == 100) {
      ::send(s.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
      EXPECT_EQ(read_reply(s).status, 200);
      continue;
    }
    EXPECT_NE(first.head.find("\r\nConnection: close"), std::string::npos) << first.head;
    EXPECT_EQ(read_reply(s).status, 0) << "the unread body was taken for a request";
    EXPECT_TRUE(closed(s));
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

// GET / answers at once; POST /write is answered 201 once its handler leaves `latch`.
void answer_writes(Server& server, Latch& latch) {
  answer_ok(server);
  server.route("POST", "/write", [&latch](const Request&, Response& res) {
    latch.enter();
    res.status = 201;
  });
}

// Declared after the server: a handler still held is let go before the server waits
// for its workers.
struct OpensOnExit {
  Latch& latch;
  ~OpensOnExit() { latch.open(); }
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
  Running server(limits, [&](Server& s) { answer_writes(s, latch); });
  const OpensOnExit opens{latch};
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

// What an outsider can send with a few kilobytes to fill the connection table, and the
// body budget or the queue of large bodies' turns with it: each flooding connection
// sends `request` (and `then` once told to go on), and with `hang_up` closes right
// after; with `trickle`, it goes on sending that many bytes of its body every 50 ms
// until the flood ends. A head that asks to be told to go on shows when the server has
// read it.
struct Flood {
  const char* name;
  std::string request;
  std::string then;  // sent once the server has read the head
  bool hang_up;
  std::size_t trickle = 0;
};

constexpr std::size_t kFloodBound = 12;
const std::string kLargeWrite =
    "POST /write HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x');
const std::string kSmallWrite = "POST /note HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";

// Small bounds that a flood of kFloodBound connections reaches; no deadline ends one.
Limits flood_limits() {
  Limits limits;
  limits.max_connections = kFloodBound;
  limits.body_budget = 64 * 1024;
  limits.large_body_bytes = 4096;
  limits.large_bodies = 1;
  limits.request_deadline = 10min;
  limits.line_deadline = 10min;
  limits.body_min_rate = 4096;
  limits.workers = 3;
  limits.io_threads = 1;
  return limits;
}

// How long a new client may wait for its answer beside a flood; the flood's bodies stay
// unfinished much longer.
constexpr auto kFloodAnswer = std::chrono::milliseconds(5s);

// Beside each flood, a new client's read and small write are answered, and once it has
// ended a small write is answered at once; no flooding request's handler runs, not even
// one whose client hung up while it waited its turn.
TEST(HttpServerFloods, NewClientsAreAnsweredBesideEachFlood) {
  const Flood floods[] = {
      {"declared bodies that send nothing",
       "POST /write HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
       "60000\r\n\r\n",
       "", false},
      {"bodies that stop after a few bytes",
       "POST /write HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
       "100\r\n\r\n",
       "{\"a\"", false},
      {"large bodies whose clients hang up while waiting for a turn", kLargeWrite, "", true},
      // Past the budget at once, then just above the minimum rate: the bodies wait for the
      // budget, and none is whole before the test ends.
      {"bodies that trickle just above the minimum rate",
       "POST /write HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
       "600000\r\n\r\n",
       std::string(60000, ' '), false, 300},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    Latch latch;
    Running server(flood_limits(), [&](Server& s) {
      answer_writes(s, latch);
      s.route("POST", "/note", [](const Request&, Response& res) { res.status = 201; });
    });
    const OpensOnExit opens{latch};
    ASSERT_TRUE(server.bound());
    // A large write in its handler holds the one turn: later large bodies wait for it.
    const Socket holder = sent(server.port(), kLargeWrite);
    ASSERT_TRUE(latch.entered_by(1));
    std::vector<Socket> flooding;
    for (std::size_t i = 0; i < kFloodBound; ++i) {
      Socket s = sent(server.port(), flood.request);
      if (!flood.hang_up)
        flooding.push_back(std::move(s));
    }
    qv::test::await_continue(flooding);
    for (const auto& s : flooding)
      ::send(s.fd(), flood.then.data(), flood.then.size(), MSG_NOSIGNAL);
    {
      const qv::test::Trickle trickle(flooding, flood.trickle);
      for (int i = 0; i < 3; ++i) {
        EXPECT_GE(qv::test::answered(server.port(), kGet, 200, kFloodAnswer).fd(), 0)
            << "a new client's read";
        EXPECT_GE(qv::test::answered(server.port(), kSmallWrite, 201, kFloodAnswer).fd(), 0)
            << "a new client's small write";
      }
    }
    flooding.clear();
    EXPECT_GE(qv::test::answered(server.port(), kSmallWrite, 201, kFloodAnswer).fd(), 0)
        << "a small write after the flood";
    latch.open();
    EXPECT_EQ(read_reply(holder).status, 201);
    // Turns are handed on in order, so one taken now comes after any still queued.
    EXPECT_EQ(read_reply(sent(server.port(), kLargeWrite)).status, 201);
    EXPECT_EQ(latch.entered(), 2);
  }
}

// Bodies that waited for the budget and were granted their bytes give back what they
// held, no more: afterwards a small write beside a stalled body (the oldest being read)
// is answered at once, not once the stalled one is cut off.
TEST(HttpServerBodies, BodiesGrantedAfterAWaitLeaveTheBudgetAsItWas) {
  Limits limits;
  limits.body_budget = 16 * 1024;
  limits.request_deadline = 10min;
  limits.workers = 4;
  limits.io_threads = 1;
  Running server(limits, [](Server& s) {
    s.route("POST", "/note", [](const Request& req, Response& res) {
      res.status = req.body.size() == 12000 || req.body == "{}" ? 201 : 500;
    });
  });
  ASSERT_TRUE(server.bound());
  // Together well past the budget: most of them wait for it at some point.
  std::vector<Socket> writers;
  for (int i = 0; i < 24; ++i)
    writers.push_back(
        sent(server.port(), "POST /note HTTP/1.1\r\nHost: x\r\nContent-Length: 12000\r\n\r\n" +
                                std::string(12000, 'x')));
  for (const auto& w : writers)
    EXPECT_EQ(read_reply(w).status, 201);
  const Socket stalled =
      sent(server.port(), "POST /note HTTP/1.1\r\nHost: x\r\nContent-Length: 12000\r\n\r\nxx");
  EXPECT_GE(qv::test::answered(server.port(), kSmallWrite, 201, kFloodAnswer).fd(), 0)
      << "a small write waits for the stalled body";
}

// A multipart body is split into its parts only by a handler that asks for them: any
// other route gets the request as sent, and a body that breaks its boundary is refused
// (400) where its parts are asked for.
TEST(HttpServerForms, SplitOnlyWhereAHandlerAsksForTheParts) {
  Limits limits;
  limits.io_threads = 1;
  Running server(limits, [](Server& s) {
    s.route("POST", "/raw", [](const Request& req, Response& res) {
      res.status = req.body == "not a form" ? 200 : 500;
    });
    s.route("POST", "/form", [](const Request& req, Response& res) {
      const auto parts = read_form(req);
      res.status = parts.count("a") == 1 && parts.find("a")->second.content == "x" ? 200 : 500;
    });
  });
  ASSERT_TRUE(server.bound());
  struct Case {
    const char* path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"/raw", "not a form", 200},
      {"/form", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--b--", 200},
      {"/form", "not a form", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const Socket s = sent(server.port(), std::string("POST ") + c.path +
                                             " HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                             "multipart/form-data; boundary=b\r\nContent-Length: " +
                                             std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    EXPECT_EQ(read_reply(s).status, c.status);
  }
}

}  // namespace
}  // namespace qvb::http
