// The graph file byte for byte, its decode texts, the invariant checks, the path of
// a route's file, the presence test and the whole-file writer.
#include "routing/graph/graph_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "app/app_context.hpp"
#include "fixtures.hpp"
#include "support/temp_home.hpp"

namespace qv::routing {
namespace {
namespace fs = std::filesystem;
using test::bytes_of;

// Expected when the first eight bytes are not the whole magic QVGRAPH2, be they cut short or those
// of another format.
const std::string kResync =
    "Routing graph is from an older app version \xE2\x80\x94 please re-sync this route.";
const std::string kEnd = "Deserialize error: io error: unexpected end of file";
// The tests compare this text whole, not as a prefix: when a text's length runs past the data,
// nothing follows the last colon and space.
const std::string kCutShort = "Deserialize error: io error: ";

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> encode(const RoutingGraph& g) {
  // encode_routing_graph returns a variant; if it held anything but bytes, std::get would throw
  // and fail the calling test.
  return std::get<std::vector<std::uint8_t>>(encode_routing_graph(g));
}

// Turns a decode into one comparable text: the error, or the marker "(decoded)" on success, so a
// test expecting an error also fails when the image is accepted.
std::string decode_error(const std::vector<std::uint8_t>& bytes) {
  auto result = decode_routing_graph(bytes);
  return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "(decoded)";
}

// Appends the low byte first by shifting, whatever the host's byte order, as the file stores its
// counts: 4 becomes 04 and then seven zero bytes.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Two nodes, one edge 0 -> 1, texts "", "Main", "residential".
RoutingGraph small_graph() {
  RoutingGraph g;
  g.lat = {1.5, -2.25};
  g.lon = {3.0, 4.0};
  // Node 1 has no edges but still needs its empty list, since decoding refuses a graph whose
  // number of edge lists differs from its number of nodes.
  set_adjacency(g, {{GraphEdge{1, 1000, 1, 0, 2, 0}}, {}});
  g.strings = {"", "Main", "residential"};
  return g;
}

TEST(GraphFile, SmallGraphGoldenBytes) {
  // Numbers are little-endian: 1.5 is 0x3ff8000000000000 and so ends in f83f, and the time 1000 is
  // 0x3e8, written e8030000. Each edge is six 32-bit fields, 24 bytes.
  const std::string expected =
      "5156475241504832"  // "QVGRAPH2"
      "0200000000000000"
      "000000000000f83f"
      "00000000000002c0"  // lat 1.5, -2.25
      "0200000000000000"
      "0000000000000840"
      "0000000000001040"  // lon 3, 4
      "0200000000000000"  // two edge lists
      "0100000000000000"
      "01000000"
      "e8030000"
      "01000000"
      "00000000"
      "02000000"
      "00000000"
      "0000000000000000"  // node 1: no edges
      "0300000000000000"  // three texts
      "0000000000000000"
      "0400000000000000"
      "4d61696e"
      "0b00000000000000"
      "7265736964656e7469616c";
  const auto image = encode(small_graph());
  EXPECT_EQ(hex(image), expected);
  // The 40 bytes are the magic and four counts; then come four coordinates (32), node 0's list
  // (32), node 1's empty list (8) and the texts with their lengths (39), 151 in all.
  EXPECT_EQ(image.size(), 40 + 8 * 4 + (8 + 24) + 8 + (8 + 8 + 4 + 8 + 11));
}

TEST(GraphFile, EmptyGraphs) {
  RoutingGraph only_empty_text;
  only_empty_text.strings = {""};
  EXPECT_EQ(hex(encode(only_empty_text)),
            "5156475241504832"
            "0000000000000000"
            "0000000000000000"
            "0000000000000000"
            "0100000000000000"
            "0000000000000000");
  // A graph with nothing in it is still the magic and four zero counts: 8 + 4 * 8 = 40.
  EXPECT_EQ(encode(RoutingGraph{}).size(), 40u);
  auto decoded = decode_routing_graph(encode(only_empty_text));
  ASSERT_TRUE(std::holds_alternative<RoutingGraph>(decoded));
  EXPECT_EQ(std::get<RoutingGraph>(decoded), only_empty_text);
}

TEST(GraphFile, RoundTripKeepsListsOrderAndBitPatterns) {
  RoutingGraph g;
  // A NaN with extra payload bits shows whether coordinates pass through as raw bits; a conversion
  // on the way could normalise them.
  const double nan_payload = std::bit_cast<double>(0x7ff8000000000123ULL);
  g.lat = {nan_payload, -0.0, std::numeric_limits<double>::infinity(), 51.5};
  g.lon = {1e-310, 0.0, -180.0, 7.25};
  // Several edges to one target, in an order that is not sorted.
  set_adjacency(g, {{{3, 5, 1, 0, 0, 0}, {1, 4294967295u, 0, 0, 0, 0}, {3, 1, 0, 1, 0, 0}},
                    {},
                    {{0, 7, 0, 0, 1, 1}},
                    {}});
  g.strings = {"", "K\xC3\xB6ln \xE2\x80\x94 Ring"};
  auto image = encode(g);
  image.insert(image.end(), {1, 2, 3, 4, 5});  // bytes after the table are ignored
  auto decoded = decode_routing_graph(image);
  // The streamed std::get runs only if the assertion fails, when the variant holds the error text.
  ASSERT_TRUE(std::holds_alternative<RoutingGraph>(decoded)) << std::get<std::string>(decoded);
  const RoutingGraph& back = std::get<RoutingGraph>(decoded);
  ASSERT_EQ(back.lat.size(), g.lat.size());
  for (std::size_t i = 0; i < g.lat.size(); ++i) {
    // Bits are compared because == would mislead twice: a NaN differs from itself, and -0.0 equals
    // 0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.lat[i]), std::bit_cast<std::uint64_t>(g.lat[i]));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.lon[i]), std::bit_cast<std::uint64_t>(g.lon[i]));
  }
  EXPECT_EQ(back.first_edge, g.first_edge);
  EXPECT_EQ(back.edges, g.edges);
  EXPECT_EQ(back.strings, g.strings);
}

// Every cut of a valid file fails with the text of the field it falls in: inside
// a text's bytes the length runs past the data; anywhere else the data ends.
TEST(GraphFile, EveryTruncationFailsWithItsText) {
  const auto image = encode(small_graph());
  // Byte ranges of the texts "Main" and "residential" (after their lengths).
  const std::size_t main_at = image.size() - 11 - 8 - 4;
  // In the 151-byte image "Main" takes bytes 128 to 131 and "residential" 140 to 150. A cut at 132
  // to 139 falls in the second length and so counts as plain end of data.
  const std::size_t residential_at = image.size() - 11;
  for (std::size_t cut = 0; cut < image.size(); ++cut) {
    std::vector<std::uint8_t> prefix(image.begin(), image.begin() + cut);
    std::string expected = kEnd;
    if (cut < 8)
      expected = kResync;
    // A cut exactly at a text's first byte belongs here too: its length has been read in full, but
    // none of its bytes are left.
    if ((cut >= main_at && cut < main_at + 4) || cut >= residential_at)
      expected = kCutShort;
    EXPECT_EQ(decode_error(prefix), expected) << "cut at " << cut;
  }
}

TEST(GraphFile, MagicMismatch) {
  std::vector<std::uint8_t> other = bytes_of("QVGRAPH1");
  put_u64(other, 0);
  EXPECT_EQ(decode_error(other), kResync);
  EXPECT_EQ(decode_error(bytes_of("QVGRAPH")), kResync);
  // The size counts bytes, not characters: the dash takes three bytes in UTF-8, so 71 characters
  // make 73.
  EXPECT_EQ(kResync.size(), 73u);
}

TEST(GraphFile, HugeCountEndsInEndOfData) {
  // The four counts are latitudes, longitudes, edge lists and texts. Zeros before the chosen one
  // leave no elements between, so the huge value is read as that count. The decoder must report
  // the missing first element, not fail on a size worked out from the count.
  for (int field = 0; field < 4; ++field) {
    std::vector<std::uint8_t> image = bytes_of("QVGRAPH2");
    for (int i = 0; i < field; ++i)
      put_u64(image, 0);
    put_u64(image, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(decode_error(image), kEnd) << "field " << field;
  }
}

// Builds an image with no nodes and a single text whose stated length may differ from the bytes
// that follow, so that the text checks are reached directly.
std::vector<std::uint8_t> image_with_text(const std::vector<std::uint8_t>& text,
                                          std::uint64_t len) {
  std::vector<std::uint8_t> image = bytes_of("QVGRAPH2");
  for (int i = 0; i < 3; ++i)
    put_u64(image, 0);
  put_u64(image, 1);
  put_u64(image, len);
  image.insert(image.end(), text.begin(), text.end());
  return image;
}

TEST(GraphFile, TextLengthAndUtf8) {
  EXPECT_EQ(decode_error(image_with_text(bytes_of("abc"), 3)), "(decoded)");
  EXPECT_EQ(decode_error(image_with_text(bytes_of("abc"), 4)), kCutShort);
  const std::string prefix = "Deserialize error: string is not valid utf8: ";
  // The index is where the bad sequence starts, and the byte count is how much of it was well
  // formed before the break. In the third case E2 80 starts at index 2 and "(" cannot continue it,
  // giving 2 bytes from index 2. A sequence that the text's end cuts off is called incomplete
  // instead.
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x80", "incomplete utf-8 byte sequence from index 0"},
      {"ab\xE2\x80(", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xC3", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const Case& c : cases) {
    auto bytes = bytes_of(c.text);
    EXPECT_EQ(decode_error(image_with_text(bytes, bytes.size())), prefix + c.reason);
  }
}

TEST(GraphFile, InvariantBreaksAreRefused) {
  // Encoding does not check the graph, so a broken one can be written out and the refusal comes
  // from decoding.
  auto with = [](auto change) {
    RoutingGraph g = small_graph();
    change(g);
    return decode_error(encode(g));
  };
  EXPECT_EQ(with([](RoutingGraph& g) { g.lat.push_back(0); }),
            "Deserialize error: invalid graph: 3 latitudes but 2 longitudes");
  EXPECT_EQ(with([](RoutingGraph& g) { set_adjacency(g, {{}}); }),
            "Deserialize error: invalid graph: 1 edge lists for 2 nodes");
  // With two nodes the valid targets are 0 and 1, so 2 is the first value out of range; text 3 of
  // 3 below tests the same edge.
  EXPECT_EQ(with([](RoutingGraph& g) { g.edges[0].target = 2; }),
            "Deserialize error: invalid graph: an edge of node 0 leads to node 2 of 2");
  EXPECT_EQ(with([](RoutingGraph& g) { g.edges[0].junction_id = 3; }),
            "Deserialize error: invalid graph: an edge of node 0 uses text 3 of 3");
}

TEST(GraphFile, AdjacencyBuilderKeepsInsertionOrderPerNode) {
  AdjacencyBuilder b(3);
  b.add(2, {0, 1, 0, 0, 0, 0});
  b.add(0, {1, 2, 0, 0, 0, 0});
  b.add(2, {1, 3, 0, 0, 0, 0});
  b.add(0, {2, 4, 0, 0, 0, 0});
  RoutingGraph g;
  std::move(b).finish_into(g);
  // Node n's edges run from first_edge[n] up to, not including, first_edge[n + 1]. Node 0 has [0,
  // 2), node 1 the empty [2, 2) and node 2 [2, 4); the last entry is the total.
  EXPECT_EQ(g.first_edge, (std::vector<std::uint32_t>{0, 2, 2, 4}));
  std::vector<std::uint32_t> times;
  for (const GraphEdge& e : g.edges)
    times.push_back(e.time_ms);
  // Edges are grouped by node, but within a node they stay in the order added: 2 and 4 for node 0,
  // then 1 and 3 for node 2.
  EXPECT_EQ(times, (std::vector<std::uint32_t>{2, 4, 1, 3}));
}

class GraphFolder : public ::testing::Test {
 protected:
  // The full qv::test is needed: inside qv::routing a bare test:: finds qv::routing::test, which
  // holds the graph fixtures.
  qv::test::TempHome home;
  AppContext app = test::test_app();
  // Works out the expected path without creating it; tests that write there directly must make the
  // folder first.
  fs::path folder() const { return home.app_dir(app.identifier) / "routing-graphs"; }
};

TEST_F(GraphFolder, FileNamesAndFolder) {
  for (auto [number, name] :
       {std::pair{-7, "-7.bin"}, {0, "0.bin"}, {2147483647, "2147483647.bin"}}) {
    auto path = routing_graph_path(app, number);
    ASSERT_TRUE(std::holds_alternative<fs::path>(path));
    EXPECT_EQ(std::get<fs::path>(path), folder() / name);
  }
  // Nothing else in this test makes the folder, so asking for a path must have created it.
  EXPECT_TRUE(fs::is_directory(folder()));
}

TEST_F(GraphFolder, PathFailures) {
  qv::test::write_file(folder(), "a file where the folder belongs");
  auto path = routing_graph_path(app, 1);
  ASSERT_TRUE(std::holds_alternative<std::string>(path));
  // rfind with position 0 tests for a prefix, which leaves the system's own reason after it
  // unchecked.
  EXPECT_EQ(std::get<std::string>(path).rfind("mkdir error: ", 0), 0u);
  EXPECT_FALSE(has_routing_graph(app, 1));

  ::setenv("XDG_DATA_HOME", "relative", 1);
  const char* saved_home = std::getenv("HOME");
  // Copied before HOME is unset, because the pointer from getenv may no longer be valid once the
  // environment changes.
  std::string home_value = saved_home ? saved_home : "";
  ::unsetenv("HOME");
  path = routing_graph_path(app, 1);
  // HOME is put back before the assertions, since a failing ASSERT returns from the test at once.
  if (saved_home)
    ::setenv("HOME", home_value.c_str(), 1);
  ASSERT_TRUE(std::holds_alternative<std::string>(path));
  EXPECT_EQ(std::get<std::string>(path).rfind("No app data dir: ", 0), 0u);
}

TEST_F(GraphFolder, PresenceTestReadsOnlyTheMagic) {
  EXPECT_FALSE(has_routing_graph(app, 7));
  // Asking about a missing graph answers false but still creates the folder.
  EXPECT_TRUE(fs::is_directory(folder()));

  // Presence does not promise that a file decodes: the bare magic counts as present yet ends too
  // early. In the last case the eight bytes " and any" are read as a huge latitude count, with
  // just 11 bytes left after it.
  struct Case {
    std::string bytes;
    bool present;
    std::string decode;
  } cases[] = {
      {"", false, kResync},
      {"QVGRAPH", false, kResync},
      {"QVGRAPH3", false, kResync},
      {"QVGRAPH2", true, kEnd},
      {"QVGRAPH2 and anything after", true, kEnd},
  };
  for (const Case& c : cases) {
    qv::test::write_file(folder() / "7.bin", c.bytes);
    EXPECT_EQ(has_routing_graph(app, 7), c.present) << c.bytes;
    EXPECT_EQ(decode_error(bytes_of(c.bytes)), c.decode) << c.bytes;
  }
  fs::remove(folder() / "7.bin");
  // A directory with the graph's file name does not count as a graph.
  fs::create_directory(folder() / "7.bin");
  EXPECT_FALSE(has_routing_graph(app, 7));
}

TEST_F(GraphFolder, WriterReplacesWholeAndLeavesNoTemporaryFile) {
  const fs::path target = folder() / "3.bin";
  fs::create_directories(folder());
  const auto first = encode(small_graph());
  ASSERT_EQ(write_routing_graph_file(target, first), std::nullopt);
  // The second image is 40 bytes against the first's 151, so overwriting in place without
  // truncating would leave old bytes at the end.
  const auto second = encode(RoutingGraph{});
  ASSERT_EQ(write_routing_graph_file(target, second), std::nullopt);
  EXPECT_EQ(qv::test::read_file(target), test::text_of_bytes(second));

  // The writer does not create a missing parent folder; it reports the system's error. The entry
  // count below also shows that it left neither "missing" nor a temporary file behind.
  auto failure = write_routing_graph_file(folder() / "missing" / "3.bin", first);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, "No such file or directory (os error 2)");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(folder()))
    entries += e.path() == target ? 0 : 1;
  EXPECT_EQ(entries, 0u);
}

// Two builds of one route writing at once: a reader only ever sees one whole image.
TEST_F(GraphFolder, ConcurrentWritersNeverTearTheFile) {
  const fs::path target = folder() / "5.bin";
  fs::create_directories(folder());
  RoutingGraph big = small_graph();
  // 200000 nodes make an image of about 4.8 MB, so its write takes long enough for the reader to
  // catch a partly written file.
  big.lat.assign(200000, 1.0);
  big.lon.assign(200000, 2.0);
  set_adjacency(big, std::vector<std::vector<GraphEdge>>(200000));
  const std::string a = test::text_of_bytes(encode(small_graph()));
  const std::string b = test::text_of_bytes(encode(big));
  // The file must exist before the reader starts, since a read that finds none would match neither
  // image and count as torn.
  ASSERT_EQ(write_routing_graph_file(target, bytes_of(a)), std::nullopt);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string now = qv::test::read_file(target);
      if (now != a && now != b)
        ++torn;
    }
  });
  auto writer = [&](const std::string& image) {
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(write_routing_graph_file(target, bytes_of(image)), std::nullopt);
  };
  std::thread w1(writer, a), w2(writer, b);
  w1.join();
  w2.join();
  // Set after both writers are joined, so that the reader covers all their writes; torn is checked
  // once the reader has ended too.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace qv::routing
