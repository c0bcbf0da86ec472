// Graph file write and load, the presence test, and local route latency (warm: the
// route's graph cached; cold: every request reloads the file and rebuilds the snapping
// index), on a seeded synthetic city grid of about one million nodes and on the two
// real extracts.
//
//   build/bench/routing_local_route_bench
//   QV_BENCH_COLD_PAIRS=1000 build/bench/routing_local_route_bench   (default 100 on the grid)
//
// Counters: bytes_per_second (file write and load), median_ms and p95_ms over seeded
// random pairs, peak_MB (getrusage ru_maxrss: the process's peak so far).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "routing/commands/graph_cache.hpp"
#include "routing/commands/local_route.hpp"
#include "routing/graph/build_graph.hpp"
#include "routing/graph/geo.hpp"
#include "routing/graph/graph_file.hpp"
#include "routing/osm/overpass_response.hpp"
#include "routing/osm/road_records.hpp"

namespace {

using namespace qv::routing;
namespace fs = std::filesystem;

const char* const kNames[] = {"grid-1M", "monaco", "krems"};

// A city grid: `side` x `side` jittered intersections about 50 m apart, two-way
// residential streets with every seventh one-way and every tenth a faster primary
// road with a ref, and about 5% of the blocks' edges missing.
RoutingGraph city_grid(std::size_t side, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> jitter(-0.2, 0.2);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double dlat = 0.00045, dlon = 0.0007;  // ~50 m at 51 degrees north
  RoutingGraph g;
  g.strings = {""};
  const std::size_t n = side * side;
  g.lat.reserve(n);
  g.lon.reserve(n);
  for (std::size_t r = 0; r < side; ++r) {
    for (std::size_t c = 0; c < side; ++c) {
      g.lat.push_back(51.0 + dlat * (static_cast<double>(r) + jitter(rng)));
      g.lon.push_back(7.0 + dlon * (static_cast<double>(c) + jitter(rng)));
    }
  }
  StringInterner texts(g.strings);
  const std::uint32_t residential = texts.intern_string("residential");
  const std::uint32_t primary = texts.intern_string("primary");
  AdjacencyBuilder edges(n);
  auto street = [&](std::size_t line, bool vertical, NodeIndex u, NodeIndex v) {
    if (unit(rng) < 0.05)
      return;
    const bool main_road = line % 10 == 0;
    const std::string label = (vertical ? "Avenue " : "Street ") + std::to_string(line);
    const std::uint32_t name = texts.intern_string(label);
    const std::uint32_t ref = main_road ? texts.intern_string("B" + std::to_string(line)) : 0;
    const double d = haversine_m(g.lat[u], g.lon[u], g.lat[v], g.lon[v]);
    const std::uint32_t ms = travel_time_ms(d, main_road ? 22.352 : 11.176);
    const GraphEdge forward{v, ms, name, ref, main_road ? primary : residential, 0};
    edges.add(u, forward);
    if (line % 7 != 3)
      edges.add(v, {u, ms, name, ref, forward.highway_id, 0});
  };
  for (std::size_t r = 0; r < side; ++r) {
    for (std::size_t c = 0; c < side; ++c) {
      const auto u = static_cast<NodeIndex>(r * side + c);
      if (c + 1 < side)
        street(r, false, u, u + 1);
      if (r + 1 < side)
        street(c, true, u, static_cast<NodeIndex>(u + side));
    }
  }
  std::move(edges).finish_into(g);
  return g;
}

RoutingGraph extract_graph(const char* name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/../shared/data/osm/" + name + ".overpass.json",
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  auto parsed = parse_overpass_response(s.str());
  RoadRecords records =
      extract_nodes_and_ways(std::move(std::get<OverpassResponse>(parsed).elements));
  return build_graph(records.nodes, records.ways);
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One temporary home for the whole run; route k and k + 100 hold the same graph.
struct Fixture {
  fs::path root;
  qv::AppContext app;
  std::vector<RoutingGraph> graphs;
  std::vector<std::size_t> file_bytes;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    app.identifier = "bench.routing";
    graphs.push_back(city_grid(1000, 20240611));
    graphs.push_back(extract_graph("monaco"));
    graphs.push_back(extract_graph("krems"));
    for (std::size_t i = 0; i < graphs.size(); ++i) {
      auto image = std::get<std::vector<std::uint8_t>>(encode_routing_graph(graphs[i]));
      file_bytes.push_back(image.size());
      for (int route : {static_cast<int>(i), static_cast<int>(i) + 100}) {
        write_routing_graph_file(std::get<fs::path>(routing_graph_path(app, route)), image);
      }
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GraphFileWrite(benchmark::State& state) {
  Fixture& f = fixture();
  const auto i = static_cast<std::size_t>(state.range(0));
  state.SetLabel(kNames[i]);
  const fs::path target = std::get<fs::path>(routing_graph_path(f.app, 200 + static_cast<int>(i)));
  for (auto _ : state) {
    auto image = std::get<std::vector<std::uint8_t>>(encode_routing_graph(f.graphs[i]));
    write_routing_graph_file(target, image);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file_bytes[i]));
  state.counters["file_MB"] = static_cast<double>(f.file_bytes[i]) / 1e6;
  state.counters["peak_MB"] = peak_mb();
}

void BM_GraphFileLoad(benchmark::State& state) {
  Fixture& f = fixture();
  const auto i = static_cast<std::size_t>(state.range(0));
  state.SetLabel(kNames[i]);
  const fs::path path = std::get<fs::path>(routing_graph_path(f.app, static_cast<int>(i)));
  for (auto _ : state) {
    auto graph = load_routing_graph(path);
    benchmark::DoNotOptimize(graph);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file_bytes[i]));
  state.counters["peak_MB"] = peak_mb();
}

void BM_HasRoutingGraph(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(has_routing_graph(f.app, 0));
}

// Seeded random requests inside the graph's box, half of them with a heading.
std::vector<qv::Json> requests(const RoutingGraph& g, int route, std::size_t count,
                               bool alternate) {
  std::mt19937_64 rng(7);
  const auto [lat_lo, lat_hi] = std::minmax_element(g.lat.begin(), g.lat.end());
  const auto [lon_lo, lon_hi] = std::minmax_element(g.lon.begin(), g.lon.end());
  std::uniform_real_distribution<double> lat(*lat_lo, *lat_hi), lon(*lon_lo, *lon_hi);
  std::uniform_real_distribution<double> heading(0.0, 360.0);
  std::vector<qv::Json> out;
  for (std::size_t k = 0; k < count; ++k) {
    qv::Json args = {{"routeNumber", alternate && k % 2 ? route + 100 : route},
                     {"fromLat", lat(rng)},
                     {"fromLon", lon(rng)},
                     {"toLat", lat(rng)},
                     {"toLon", lon(rng)}};
    args["fromBearingDeg"] = k % 2 ? qv::Json(heading(rng)) : qv::Json(nullptr);
    out.push_back(std::move(args));
  }
  return out;
}

void run_pairs(benchmark::State& state, bool cold) {
  Fixture& f = fixture();
  const auto i = static_cast<std::size_t>(state.range(0));
  state.SetLabel(kNames[i]);
  std::size_t pairs = 1000;
  if (cold && i == 0) {
    const char* env = std::getenv("QV_BENCH_COLD_PAIRS");
    pairs = env ? std::strtoul(env, nullptr, 10) : 100;
  }
  const auto args = requests(f.graphs[i], static_cast<int>(i), pairs, cold);
  std::vector<double> ms;
  std::size_t failures = 0;
  for (auto _ : state) {
    GraphCacheCell cache;
    if (!cold) {  // warm: the graph and its snapping index are in the cache already
      compute_local_route(cache, f.app, qv::ArgReader("compute_local_route", args[0]));
    }
    ms.clear();
    for (const qv::Json& a : args) {
      const auto t0 = std::chrono::steady_clock::now();
      auto result = compute_local_route(cache, f.app, qv::ArgReader("compute_local_route", a));
      const auto t1 = std::chrono::steady_clock::now();
      failures += result.ok() ? 0 : 1;
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["pairs"] = static_cast<double>(ms.size());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  state.counters["no_route"] = static_cast<double>(failures);
  state.counters["peak_MB"] = peak_mb();
}

void BM_LocalRouteWarm(benchmark::State& state) {
  run_pairs(state, false);
}
void BM_LocalRouteCold(benchmark::State& state) {
  run_pairs(state, true);
}

BENCHMARK(BM_GraphFileWrite)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphFileLoad)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HasRoutingGraph);
BENCHMARK(BM_LocalRouteWarm)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalRouteCold)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
