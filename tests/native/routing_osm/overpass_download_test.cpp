// The Overpass download against a real loopback server: the request, the passes
// over the endpoints with their waits, and the failure text of every kind of reply.

#include "routing/osm/overpass_download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "loopback_server.hpp"
#include "routing/osm/overpass_query.hpp"

namespace qv::routing {
namespace {

using qv::test::LoopbackServer;
using std::chrono::seconds;

// One server answers both paths, and the recorded path tells which endpoint the client tried.
constexpr const char* kFirstPath = "/api/interpreter";
constexpr const char* kSecondPath = "/osm/tools/overpass/api/interpreter";
// Two nodes joined by one residential way: a small reply that yields exactly one road. Some
// handlers below also use its length.
const std::string kOneRoad =
    R"({"elements":[{"type":"node","id":1,"lat":1,"lon":2},{"type":"node","id":2,"lat":1.001,"lon":2},)"
    R"({"type":"way","id":3,"nodes":[1,2],"tags":{"highway":"residential"}}]})";

// Bundles the fetch options with a record of the waits asked for. The sleep hook stores this, so a
// Download must stay where it was built: a copy would write its waits into the original.
struct Download {
  std::vector<seconds> waits;
  OverpassFetchOptions options;

  explicit Download(std::vector<std::string> endpoints) {
    options.endpoints = std::move(endpoints);
    options.timeout = std::chrono::milliseconds(2000);
    // The wait is noted and not slept, so a run of three passes does not spend the 2 and 5 seconds
    // between them.
    options.sleep = [this](seconds s) { waits.push_back(s); };
  }
  // The box is fixed, and the expected request body in PostsTheQueryAsAForm is built from the same
  // four numbers.
  FetchResult run() { return fetch_overpass(40.7, -74.05, 40.85, -73.9, options); }
};

// Gives a success a text of its own, so an unexpected success shows up as a readable mismatch and
// not as an exception from std::get.
std::string failure(const FetchResult& r) {
  if (auto* text = std::get_if<std::string>(&r))
    return *text;
  return "(success)";
}

TEST(OverpassQuery, QueryTextAndFormEncoding) {
  EXPECT_EQ(overpass_query(40.7, -74.05, 40.85, -73.9),
            std::string("[out:json][timeout:90];way[\"highway\"~\"") + std::string(kHighwayFilter) +
                "\"](40.7,-74.05,40.85,-73.9);(._;>;);out body qt;");
  // The expected query above is built from the same constant and would follow any edit to it. The
  // length check is what notices a filter that has grown or shrunk.
  EXPECT_EQ(kHighwayFilter.size(), 159u);
  EXPECT_EQ(plain_decimal(41.0), "41");
  // Very small and very large numbers are written out in full, without an exponent, and the sign
  // of negative zero is kept.
  EXPECT_EQ(plain_decimal(0.0000001), "0.0000001");
  EXPECT_EQ(plain_decimal(-0.0), "-0");
  EXPECT_EQ(plain_decimal(1e21), "1000000000000000000000");
  // A space becomes a plus sign, and the marks * - . _ stay as they are, while ~ is escaped. Text
  // outside ASCII is escaped byte by byte, so the two UTF-8 bytes of é give %C3%A9.
  EXPECT_EQ(form_urlencode("a b~*-._()\"\xC3\xA9"), "a+b%7E*-._%28%29%22%C3%A9");
}

TEST(OverpassDownload, PostsTheQueryAsAForm) {
  LoopbackServer server;
  server.script({LoopbackServer::json(kOneRoad)});
  Download d({server.url(kFirstPath)});
  FetchResult r = d.run();
  ASSERT_TRUE(std::holds_alternative<RoadRecords>(r)) << failure(r);
  EXPECT_EQ(std::get<RoadRecords>(r).ways.size(), 1u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body, "data=" + form_urlencode(overpass_query(40.7, -74.05, 40.85, -73.9)));
}

// A failed endpoint is followed by the next one within the same pass. Waits belong between passes,
// so none is recorded here.
TEST(OverpassDownload, SecondEndpointRescuesTheFirstPass) {
  LoopbackServer server;
  server.script({LoopbackServer::status(429), LoopbackServer::json(kOneRoad)});
  Download d({server.url(kFirstPath), server.url(kSecondPath)});
  FetchResult r = d.run();
  EXPECT_TRUE(std::holds_alternative<RoadRecords>(r)) << failure(r);
  EXPECT_TRUE(d.waits.empty());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kFirstPath);
  EXPECT_EQ(requests[1].path, kSecondPath);
}

// Three passes over two endpoints make six requests, with waits of 2 and 5 seconds between passes
// and none after the last. The message carries only the final failure, hence the second endpoint's
// address.
TEST(OverpassDownload, ThreePassesWithWaitsThenTheLastFailure) {
  LoopbackServer server;
  server.script({LoopbackServer::status(500)});
  Download d({server.url(kFirstPath), server.url(kSecondPath)});
  EXPECT_EQ(failure(d.run()),
            "All Overpass endpoints failed after 3 attempts: HTTP 500 "
            "Internal Server Error from " +
                server.url(kSecondPath));
  EXPECT_EQ(d.waits, (std::vector<seconds>{seconds(2), seconds(5)}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(requests[i].path, i % 2 == 0 ? kFirstPath : kSecondPath) << i;
}

// Each case scripts one handler, which repeats, so all three passes fail alike and the last
// failure is the one under test. The server is shared, so the address in the expected texts stays
// the same.
TEST(OverpassDownload, FailureTextOfEachKindOfReply) {
  LoopbackServer server;
  const std::string e = server.url(kFirstPath);
  using Handler = LoopbackServer::Handler;
  struct Case {
    const char* what;
    Handler handler;
    std::string text;
  };
  // Five of the cases end in this text: a body that is not JSON, one without elements, one cut
  // short, and two over the size cap.
  const std::string parse_error = "Parse error from " + e + ": error decoding response body";
  const Case cases[] = {
      {"429", LoopbackServer::status(429), "HTTP 429 Too Many Requests from " + e},
      {"unknown status", LoopbackServer::status(599), "HTTP 599 <unknown status code> from " + e},
      {"non-JSON 200", LoopbackServer::json("<html>Server busy</html>"), parse_error},
      {"no elements", LoopbackServer::json(R"({"version":0.6})"), parse_error},
      {"runtime error remark",
       LoopbackServer::json(
           R"({"elements":[],"remark":"runtime error: Query timed out in \"query\" at line 1"})"),
       "Overpass error from " + e + ": runtime error: Query timed out in \"query\" at line 1"},
      {"redirect loop",
       [](const httplib::Request& req, httplib::Response& res) { res.set_redirect(req.path); },
       "Request error from " + e + ": error following redirect for url (" + e + ")"},
      {"stalled",
       [](const httplib::Request&, httplib::Response& res) {
         // Longer than the 300 ms the client is given in this case, so the client gives up before
         // the reply is sent.
         std::this_thread::sleep_for(std::chrono::milliseconds(700));
         res.set_content(kOneRoad, "application/json");
       },
       "Request error from " + e + ": error sending request for url (" + e + ")"},
      {"closed mid-body",
       [](const httplib::Request&, httplib::Response& res) {
         // Announces twice the length that is sent. The part that arrives is complete JSON, so the
         // case shows that a body shorter than its announced length is refused even when it would
         // parse.
         res.set_content_provider(kOneRoad.size() * 2, "application/json",
                                  [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset > 0)
                                      return false;  // drops the connection with half the body sent
                                    sink.write(kOneRoad.data(), kOneRoad.size());
                                    return true;
                                  });
       },
       parse_error},
      {"body over the cap, chunked",
       [](const httplib::Request&, httplib::Response& res) {
         // A chunked reply has no length up front, so the cap can only be noticed while reading.
         // Four chunks of 4096 bytes fill the 16384 allowed and the fifth goes over, well before
         // the server's own end at 64 KiB.
         res.set_chunked_content_provider("application/json",
                                          [](std::size_t offset, httplib::DataSink& sink) {
                                            if (offset >= 64 * 1024) {
                                              // Ends the chunked body properly, so that a client
                                              // that read this far would see a finished reply and
                                              // not a broken connection.
                                              sink.done();
                                            } else {
                                              std::string chunk(4096, ' ');
                                              sink.write(chunk.data(), chunk.size());
                                            }
                                            return true;
                                          });
       },
       parse_error},
      {"body over the cap, with length", LoopbackServer::json(std::string(20000, ' ') + kOneRoad),
       parse_error},
  };
  for (const Case& c : cases) {
    server.script({c.handler});
    Download d({e});
    // Short only where the server stalls, so that a loaded machine does not time out
    // the other replies.
    d.options.timeout = std::chrono::milliseconds(std::string(c.what) == "stalled" ? 300 : 5000);
    // Large enough for kOneRoad but not for the 20000 spaces put before it in the last case.
    // Leading spaces are valid JSON, so without the cap that reply would parse and the case would
    // succeed.
    d.options.max_body_bytes = 16 * 1024;
    EXPECT_EQ(failure(d.run()), "All Overpass endpoints failed after 3 attempts: " + c.text)
        << c.what;
  }
}

TEST(OverpassDownload, UnusableAddresses) {
  // A port that nothing listens on: bind one, then let it go.
  std::string closed;
  {
    // The server's destructor at the end of this block frees the port, and only the address text
    // is kept.
    LoopbackServer gone;
    closed = gone.url(kFirstPath);
  }
  // Each pair is an endpoint and the end of its message. An address that cannot be used at all
  // gives "builder error" without a url part, whereas a refused connection names the url.
  const std::pair<std::string, std::string> cases[] = {
      {closed, "error sending request for url (" + closed + ")"},
      {"ftp://127.0.0.1/x", "builder error"},
      {"not an address", "builder error"},
  };
  for (const auto& [endpoint, description] : cases) {
    Download d({endpoint});
    // Even an address that cannot work goes through all three passes before the failure is
    // reported.
    EXPECT_EQ(failure(d.run()),
              "All Overpass endpoints failed after 3 attempts: Request error "
              "from " +
                  endpoint + ": " + description);
  }
}

// A code without a known reason phrase keeps its number and gets a fixed placeholder, also within
// the 2xx range, as 299 shows.
TEST(OverpassDownload, StatusTexts) {
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace qv::routing
