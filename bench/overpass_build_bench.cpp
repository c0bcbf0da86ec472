// Overpass reply reading and graph building, on the real extracts and on a seeded
// synthetic city grid of about 100 MB with the extracts' way tags. Each reading
// benchmark runs beside a bare simdjson DOM pass over the same bytes, the ceiling.
//
//   build/bench/overpass_build_bench
//
// Counters: bytes_per_second (reply read), file_bytes (graph file), peak_MB (the
// process's peak resident memory during the benchmark, the source reply included).

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sys/resource.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "routing/graph/build_graph.hpp"
#include "routing/graph/graph_file.hpp"
#include "routing/osm/overpass_response.hpp"
#include "routing/osm/road_records.hpp"

namespace {

using namespace qv::routing;

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  text.reserve(text.size() + 64);  // lets the reader parse in place, as the download does
  return text;
}

std::string real_reply(const char* name) {
  return read_whole(std::string(QV_SOURCE_DIR) + "/data/osm/" + name + ".overpass.json");
}

// The tag objects of every way in both extracts: the synthetic grid's tag mix.
std::vector<qv::Json> real_way_tags() {
  std::vector<qv::Json> tags;
  for (const char* name : {"monaco", "krems"}) {
    qv::Json reply = qv::Json::parse(real_reply(name));
    for (const auto& e : reply["elements"])
      if (e["type"] == "way" && e.contains("tags"))
        tags.push_back(e["tags"]);
  }
  return tags;
}

void append_tags(std::string& out, const qv::Json& tags, const char* indent) {
  out += "  \"tags\": {\n";
  bool first = true;
  for (const auto& [key, value] : tags.items()) {
    if (!first)
      out += ",\n";
    first = false;
    out += indent;
    out += qv::Json(key).dump();
    out += ": ";
    out += value.dump();
  }
  out += "\n  }\n";
}

// A grid of side x side intersections in the interpreter's layout: nodes first (one
// in ten with a tag), then streets along rows and columns of 8 blocks each.
std::string synthetic_reply(int side) {
  std::vector<qv::Json> mix = real_way_tags();
  std::mt19937 rng(20261215);
  std::string out =
      "{\n  \"version\": 0.6,\n  \"generator\": \"synthetic grid\",\n  \"elements\": [\n\n";
  auto node_id = [side](int i, int j) { return std::int64_t{100000000} + i * side + j; };
  char line[160];
  for (int i = 0; i < side; ++i) {
    for (int j = 0; j < side; ++j) {
      std::snprintf(line, sizeof line,
                    "{\n  \"type\": \"node\",\n  \"id\": %lld,\n  \"lat\": %.7f,\n  \"lon\": %.7f",
                    static_cast<long long>(node_id(i, j)), 48.0 + i * 0.0005, 15.0 + j * 0.0007);
      out += line;
      if (rng() % 10 == 0)
        out += ",\n  \"tags\": {\n    \"highway\": \"crossing\"\n  }";
      out += "\n},\n";
    }
  }
  std::int64_t way_id = 1;
  bool first_way = true;
  for (int axis = 0; axis < 2; ++axis) {
    for (int line_no = 0; line_no < side; ++line_no) {
      for (int start = 0; start + 1 < side; start += 8) {
        if (!first_way)
          out += ",\n";
        first_way = false;
        std::snprintf(line, sizeof line,
                      "{\n  \"type\": \"way\",\n  \"id\": %lld,\n  \"nodes\": [\n",
                      static_cast<long long>(way_id++));
        out += line;
        int end = std::min(start + 8, side - 1);
        for (int k = start; k <= end; ++k) {
          std::int64_t id = axis == 0 ? node_id(line_no, k) : node_id(k, line_no);
          out += "    " + std::to_string(id) + (k < end ? ",\n" : "\n");
        }
        out += "  ],\n";
        append_tags(out, mix[rng() % mix.size()], "    ");
        out += "}";
      }
    }
  }
  out += "\n\n  ]\n}\n";
  out.reserve(out.size() + 64);
  return out;
}

const std::string& reply(int which) {
  static const std::string monaco = real_reply("monaco");
  static const std::string krems = real_reply("krems");
  if (which == 0)
    return monaco;
  if (which == 1)
    return krems;
  static const std::string grid = synthetic_reply(810);
  return grid;
}

const char* kNames[] = {"monaco", "krems", "synthetic_grid"};

// Peak resident memory since the last reset, in MB (Linux VmHWM).
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

// Minor page faults of this process so far.
double minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt);
}

void BM_SimdjsonDomPass(benchmark::State& state) {
  const std::string& body = reply(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  simdjson::dom::parser parser;
  benchmark::DoNotOptimize(parser.parse(body).error());  // buffers allocated and touched once
  for (auto _ : state) {
    auto doc = parser.parse(body);
    benchmark::DoNotOptimize(doc.error());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The same pass with a new parser each time, as one graph build pays it: the DOM's
// buffers (several times the body) are allocated and first touched in the pass.
void BM_SimdjsonDomPassFreshParser(benchmark::State& state) {
  const std::string& body = reply(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  const double faults = minor_faults();
  for (auto _ : state) {
    simdjson::dom::parser parser;
    auto doc = parser.parse(body);
    benchmark::DoNotOptimize(doc.error());
  }
  state.counters["faults_per_read"] =
      (minor_faults() - faults) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ReadOverpassReply(benchmark::State& state) {
  const std::string& body = reply(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  std::size_t elements = 0;
  const double faults = minor_faults();
  for (auto _ : state) {
    auto result = parse_overpass_response(body);
    elements = std::get<OverpassResponse>(result).elements.size();
  }
  state.counters["faults_per_read"] =
      (minor_faults() - faults) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["elements"] = static_cast<double>(elements);
}

// Read, records, graph and file image: the command's work after the download.
void BM_ReadAndBuildGraph(benchmark::State& state) {
  const std::string& body = reply(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  std::size_t file_bytes = 0, nodes = 0, edges = 0;
  double peak = 0;
  for (auto _ : state) {
    reset_peak();
    RoadRecords records;
    {
      auto parsed = parse_overpass_response(body);
      records = extract_nodes_and_ways(std::move(std::get<OverpassResponse>(parsed).elements));
    }
    RoutingGraph graph = build_graph(records.nodes, records.ways);
    records = {};
    auto image = encode_routing_graph(graph);
    file_bytes = std::get<std::vector<std::uint8_t>>(image).size();
    nodes = graph.node_count();
    edges = graph.edge_count();
    peak = std::max(peak, peak_mb());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["reply_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["file_bytes"] = static_cast<double>(file_bytes);
  state.counters["peak_MB"] = peak;
}

// Graph construction alone, from records already in memory.
void BM_BuildGraphOnly(benchmark::State& state) {
  const std::string& body = reply(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  auto parsed = parse_overpass_response(body);
  RoadRecords records =
      extract_nodes_and_ways(std::move(std::get<OverpassResponse>(parsed).elements));
  for (auto _ : state) {
    RoutingGraph graph = build_graph(records.nodes, records.ways);
    benchmark::DoNotOptimize(graph.edges.data());
  }
}

BENCHMARK(BM_SimdjsonDomPass)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonDomPassFreshParser)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOverpassReply)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildGraphOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndBuildGraph)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
