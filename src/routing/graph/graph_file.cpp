#include "routing/graph/graph_file.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "routing/graph/huge_pages.hpp"

namespace qv::routing {

static_assert(std::endian::native == std::endian::little,
              "the graph file is little-endian and is copied without conversion");

static_assert(sizeof(GraphEdge) == 24 && std::is_trivially_copyable_v<GraphEdge>,
              "edges are copied as their 24-byte file records");

namespace {

constexpr const char* kResyncText =
    "Routing graph is from an older app version \xE2\x80\x94 please re-sync this route.";
constexpr const char* kEndOfData = "io error: unexpected end of file";
// A text whose length runs past the data: the reader's message is empty.
constexpr const char* kCutShort = "io error: ";
constexpr std::size_t kTextReserveCap = 43690;  // 1 MiB of 24-byte elements

// ---- writing -------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(std::uint8_t* out) : p_(out) {}
  void u64(std::uint64_t v) { put(&v, 8); }
  void f64s(const std::vector<double>& values) {
    u64(values.size());
    put(values.data(), values.size() * 8);
  }
  void put(const void* data, std::size_t n) {
    if (n != 0)
      std::memcpy(p_, data, n);
    p_ += n;
  }

 private:
  std::uint8_t* p_;
};

void write_adjacency(Writer& w, const RoutingGraph& g) {
  w.u64(g.adjacency_size());
  for (std::size_t v = 0; v < g.adjacency_size(); ++v) {
    auto list = g.out_edges(static_cast<NodeIndex>(v));
    w.u64(list.size());
    // An edge's record is its six u32 fields in order: the struct's own layout.
    w.put(list.data(), list.size() * sizeof(GraphEdge));
  }
}

void write_string_table(Writer& w, const std::vector<std::string>& strings) {
  w.u64(strings.size());
  for (const std::string& s : strings) {
    w.u64(s.size());
    w.put(s.data(), s.size());
  }
}

void write_graph_body(Writer& w, const RoutingGraph& g) {
  w.f64s(g.lat);
  w.f64s(g.lon);
  write_adjacency(w, g);
  write_string_table(w, g.strings);
}

// Exact body size from list and text lengths only.
std::size_t body_size(const RoutingGraph& g) {
  std::size_t size = 32 + 8 * (g.lat.size() + g.lon.size());
  size += 8 * g.adjacency_size() + 24 * g.edges.size();
  for (const std::string& s : g.strings)
    size += 8 + s.size();
  return size;
}

// ---- reading -------------------------------------------------------------------

// Takes fields from the front of the unread bytes. Every failure is a reader text
// (without the "Deserialize error: " prefix).
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes)
      : p_(bytes.data()), end_(p_ + bytes.size()) {}
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  bool u64(std::uint64_t& v) { return take(&v, 8); }
  bool take(void* out, std::size_t n) {
    if (remaining() < n)
      return false;
    if (n != 0)
      std::memcpy(out, p_, n);
    p_ += n;
    return true;
  }
  const std::uint8_t* at() const { return p_; }
  void skip(std::size_t n) { p_ += n; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

using ReadError = std::optional<std::string>;

ReadError read_f64_list(Reader& r, std::vector<double>& out) {
  std::uint64_t n = 0;
  if (!r.u64(n))
    return kEndOfData;
  // n elements of 8 bytes each either fit in the rest or end in end of data; so the
  // count is checked up front and the list is reserved once at its exact size.
  if (n > r.remaining() / 8)
    return kEndOfData;
  reserve_huge(out, n);
  out.resize(n);
  r.take(out.data(), n * 8);
  return std::nullopt;
}

// All node edge lists at once, into the flat adjacency. A first pass over the list
// headers finds the total edge count (or the end of data), so both arrays are sized
// exactly before any edge is copied.
ReadError read_adjacency(Reader& r, RoutingGraph& g) {
  std::uint64_t lists = 0;
  if (!r.u64(lists))
    return kEndOfData;
  if (lists > r.remaining() / 8)
    return kEndOfData;  // every list holds at least its count

  Reader scan = r;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < lists; ++i) {
    std::uint64_t m = 0;
    if (!scan.u64(m) || m > scan.remaining() / 24)
      return kEndOfData;
    scan.skip(m * 24);
    total += m;
  }
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    return "invalid graph: more than 4294967295 edges";
  }

  reserve_huge(g.first_edge, lists + 1);
  g.first_edge.assign(lists == 0 ? 0 : lists + 1, 0);
  reserve_huge(g.edges, total);
  g.edges.resize(total);
  std::uint64_t done = 0;
  for (std::uint64_t i = 0; i < lists; ++i) {
    std::uint64_t m = 0;
    r.u64(m);
    r.take(g.edges.data() + done, m * 24);
    done += m;
    g.first_edge[i + 1] = static_cast<std::uint32_t>(done);
  }
  return std::nullopt;
}

// Where a text stops being valid UTF-8: the count of valid bytes before the fault and
// the length (1 to 3) of the invalid sequence, or no length when the text ends
// inside a sequence.
struct Utf8Fault {
  std::size_t valid_up_to;
  std::optional<int> length;
};

std::optional<Utf8Fault> find_utf8_fault(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    const std::uint8_t c = s[i++];
    if (c < 0x80)
      continue;
    auto cont = [&](std::uint8_t lo, std::uint8_t hi, int fault_len) -> std::optional<Utf8Fault> {
      if (i >= n)
        return Utf8Fault{start, std::nullopt};
      if (s[i] < lo || s[i] > hi)
        return Utf8Fault{start, fault_len};
      ++i;
      return std::nullopt;
    };
    std::optional<Utf8Fault> fault;
    if (c >= 0xC2 && c <= 0xDF) {
      fault = cont(0x80, 0xBF, 1);
    } else if (c >= 0xE0 && c <= 0xEF) {
      const std::uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;  // overlong forms
      const std::uint8_t hi = c == 0xED ? 0x9F : 0xBF;  // surrogates
      if (!(fault = cont(lo, hi, 1)))
        fault = cont(0x80, 0xBF, 2);
    } else if (c >= 0xF0 && c <= 0xF4) {
      const std::uint8_t lo = c == 0xF0 ? 0x90 : 0x80;  // overlong forms
      const std::uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;  // above U+10FFFF
      if (!(fault = cont(lo, hi, 1)) && !(fault = cont(0x80, 0xBF, 2))) {
        fault = cont(0x80, 0xBF, 3);
      }
    } else {
      fault = Utf8Fault{start, 1};
    }
    if (fault)
      return fault;
  }
  return std::nullopt;
}

ReadError read_string(Reader& r, std::string& out) {
  std::uint64_t len = 0;
  if (!r.u64(len))
    return kEndOfData;
  if (len > r.remaining())
    return kCutShort;
  if (auto fault = find_utf8_fault(r.at(), len)) {
    std::string text = "string is not valid utf8: ";
    if (fault->length) {
      text += "invalid utf-8 sequence of " + std::to_string(*fault->length) + " bytes from index " +
              std::to_string(fault->valid_up_to);
    } else {
      text += "incomplete utf-8 byte sequence from index " + std::to_string(fault->valid_up_to);
    }
    return text;
  }
  out.assign(reinterpret_cast<const char*>(r.at()), len);
  r.skip(len);
  return std::nullopt;
}

ReadError read_string_table(Reader& r, std::vector<std::string>& out) {
  std::uint64_t n = 0;
  if (!r.u64(n))
    return kEndOfData;
  // A text may fail in other ways before the data runs out, so the count is not
  // checked against the rest; the reservation is capped instead.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kTextReserveCap)));
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string s;
    if (auto err = read_string(r, s))
      return err;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

ReadError read_graph_body(Reader& r, RoutingGraph& g) {
  if (auto err = read_f64_list(r, g.lat))
    return err;
  if (auto err = read_f64_list(r, g.lon))
    return err;
  if (auto err = read_adjacency(r, g))
    return err;
  return read_string_table(r, g.strings);
}

// The invariants that the search, the snapping and the route output index by.
ReadError check_invariants(const RoutingGraph& g) {
  const std::size_t n = g.lat.size();
  if (g.lon.size() != n) {
    return "invalid graph: " + std::to_string(n) + " latitudes but " +
           std::to_string(g.lon.size()) + " longitudes";
  }
  if (g.adjacency_size() != n) {
    return "invalid graph: " + std::to_string(g.adjacency_size()) + " edge lists for " +
           std::to_string(n) + " nodes";
  }
  const std::size_t texts = g.strings.size();
  for (std::size_t v = 0; v < n; ++v) {
    for (const GraphEdge& e : g.out_edges(static_cast<NodeIndex>(v))) {
      if (e.target >= n) {
        return "invalid graph: an edge of node " + std::to_string(v) + " leads to node " +
               std::to_string(e.target) + " of " + std::to_string(n);
      }
      const std::uint32_t ids[] = {e.name_id, e.ref_id, e.highway_id, e.junction_id};
      for (std::uint32_t id : ids) {
        if (id >= texts) {
          return "invalid graph: an edge of node " + std::to_string(v) + " uses text " +
                 std::to_string(id) + " of " + std::to_string(texts);
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::variant<std::vector<std::uint8_t>, std::string> encode_routing_graph(
    const RoutingGraph& graph) {
  // The image is the magic and the body in one buffer allocated once at its exact
  // size; the body writers cannot fail.
  const std::size_t size = 8 + body_size(graph);
  std::vector<std::uint8_t> image;
  reserve_huge(image, size);
  image.resize(size);
  Writer w(image.data());
  w.u64(GRAPH_MAGIC);
  write_graph_body(w, graph);
  return image;
}

std::variant<RoutingGraph, std::string> decode_routing_graph(std::span<const std::uint8_t> bytes) {
  std::uint64_t magic = 0;
  if (bytes.size() < 8)
    return std::string(kResyncText);
  std::memcpy(&magic, bytes.data(), 8);
  if (magic != GRAPH_MAGIC)
    return std::string(kResyncText);

  RoutingGraph graph;
  Reader r(bytes.subspan(8));
  ReadError err = read_graph_body(r, graph);
  if (!err)
    err = check_invariants(graph);
  if (err)
    return "Deserialize error: " + *err;
  return graph;  // bytes after the string table are ignored
}

}  // namespace qv::routing
