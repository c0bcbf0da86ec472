// Graph file write and load, the presence test, and local route latency (warm: the
// route's graph cached; cold: every request reloads the file and rebuilds the snapping
// index), on a seeded synthetic city grid of about one million nodes and on the two
// real extracts.
//
//   build/bench/routing_local_route_bench
//   QV_BENCH_COLD_PAIRS=1000 build/bench/routing_local_route_bench   (default 100 on the grid)
//   QV_BENCH_GRID_PAIRS=1000 ...      warm pairs on the grid (default 200; 1000 elsewhere)
//   QV_OSM_DATA_DIR=/path/to/osm ...  where the extracts are (default data/osm)
//
// The warm run takes each seeded request through the command, and through its parts
// one by one (snap, search, reply building, reply text) both in the current code and
// in the code as it was before the one-pass reply writer (local_route_reference.hpp),
// on the same cached graph, request by request; it checks that both give the same
// text and prints a table of medians and 95th percentiles after the benchmarks.
//
// Counters: bytes_per_second (file write and load), median_ms and p95_ms over seeded
// random pairs, peak_MB (getrusage ru_maxrss: the process's peak so far).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "local_route_reference.hpp"
#include "routing/commands/graph_cache.hpp"
#include "routing/commands/local_route.hpp"
#include "routing/commands/local_route_reply.hpp"
#include "routing/graph/build_graph.hpp"
#include "routing/graph/geo.hpp"
#include "routing/graph/graph_file.hpp"
#include "routing/graph/nearest_node.hpp"
#include "routing/graph/search.hpp"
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

// The extracts' folder: QV_OSM_DATA_DIR, or the project's data/osm.
std::string osm_data_dir() {
  const char* dir = std::getenv("QV_OSM_DATA_DIR");
  return dir ? dir : std::string(QV_SOURCE_DIR) + "/data/osm";
}

RoutingGraph extract_graph(const char* name) {
  std::ifstream in(osm_data_dir() + "/" + name + ".overpass.json", std::ios::binary);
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

void BM_LocalRouteCold(benchmark::State& state) {
  Fixture& f = fixture();
  const auto i = static_cast<std::size_t>(state.range(0));
  state.SetLabel(kNames[i]);
  std::size_t pairs = 1000;
  if (i == 0) {
    const char* env = std::getenv("QV_BENCH_COLD_PAIRS");
    pairs = env ? std::strtoul(env, nullptr, 10) : 100;
  }
  const auto args = requests(f.graphs[i], static_cast<int>(i), pairs, true);
  std::vector<double> ms;
  std::size_t failures = 0;
  for (auto _ : state) {
    GraphCacheCell cache;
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

// Wall-clock time, or with QV_BENCH_CPU_TIME set the thread's CPU time, which a busy
// machine disturbs less.
struct Clock {
  using time_point = double;  // milliseconds
  static double now() {
    static const bool cpu = std::getenv("QV_BENCH_CPU_TIME") != nullptr;
    if (cpu) {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    }
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

double ms_between(double a, double b) {
  return b - a;
}

// Median and 95th percentile of a list of times.
struct Spread {
  double median, p95;
};
Spread spread(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

// Per request: snap, search (ban and both searches), reply building, reply text,
// their sum, and the whole command.
struct Split {
  std::vector<double> snap, search, build, text, total, command;
};

struct SplitRow {
  std::string graph;
  std::size_t pairs = 0, no_route = 0, different = 0;
  Split now, before;
};
std::vector<SplitRow> g_split_rows;

// Seeded requests from near one random node to near another, half with a heading.
std::vector<qv::Json> node_requests(const RoutingGraph& g, int route, std::size_t count) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> jitter(-0.0005, 0.0005), heading(0.0, 360.0);
  std::vector<qv::Json> out;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t a = rng() % g.node_count(), b = rng() % g.node_count();
    qv::Json args = {{"routeNumber", route},
                     {"fromLat", g.lat[a] + jitter(rng)},
                     {"fromLon", g.lon[a] + jitter(rng)},
                     {"toLat", g.lat[b] + jitter(rng)},
                     {"toLon", g.lon[b] + jitter(rng)}};
    args["fromBearingDeg"] = k % 2 ? qv::Json(heading(rng)) : qv::Json(nullptr);
    out.push_back(std::move(args));
  }
  return out;
}

std::optional<double> heading_of(const qv::Json& args) {
  const qv::Json& h = args["fromBearingDeg"];
  return h.is_number() ? std::optional<double>(h.get<double>()) : std::nullopt;
}

// The command's steps one by one, timed: snap, ban and search (search(start, goal,
// banned) gives the path or none), reply building (build(path)), reply text
// (text(path)); the failure text when there is no route.
template <class Search, class Build, class Text>
std::string timed_steps(const RoutingGraph& g, const SnapIndex& snap, const qv::Json& args,
                        Split& s, Search&& search, Build&& build, Text&& text) {
  const auto t0 = Clock::now();
  const NodeIndex start = snap.nearest(g, args["fromLat"], args["fromLon"]);
  const NodeIndex goal = snap.nearest(g, args["toLat"], args["toLon"]);
  const auto t1 = Clock::now();
  std::vector<NodeIndex> banned;
  if (auto h = heading_of(args); h && std::isfinite(*h))
    banned = backward_first_hops(g, start, *h, BACKWARD_CONE_DEG);
  std::optional<NodePath> path = search(start, goal, banned);
  if (!path && !banned.empty())
    path = search(start, goal, {});
  const auto t2 = Clock::now();
  if (path)
    build(*path);
  const auto t3 = Clock::now();
  std::string reply = path ? text(*path) : "No route found between the two points";
  const auto t4 = Clock::now();
  s.snap.push_back(ms_between(t0, t1));
  s.search.push_back(ms_between(t1, t2));
  s.build.push_back(ms_between(t2, t3));
  s.text.push_back(ms_between(t3, t4));
  s.total.push_back(ms_between(t0, t4));
  return reply;
}

// With the current code: the route's plan, then the text written from it.
std::string split_now(const RoutingGraph& g, const SnapIndex& snap, RouteWorkspace& ws,
                      const qv::Json& args, Split& s) {
  return timed_steps(
      g, snap, args, s,
      [&](NodeIndex start, NodeIndex goal, const std::vector<NodeIndex>& banned) {
        return astar_search(g, start, goal, banned, ws.search);
      },
      [&](const NodePath& path) { plan_local_route_reply(g, path, ws.reply); },
      [&](const NodePath& path) {
        std::string text;
        write_planned_local_route_reply(text, g, path, ws.reply);
        return text;
      });
}

// With the code as it was: the route object built as a Json value and the reply
// assembled from it, then dumped.
std::string split_before(const RoutingGraph& g, const SnapIndex& snap, reference::Workspace& ws,
                         const qv::Json& args, Split& s) {
  qv::Json reply;
  return timed_steps(
      g, snap, args, s,
      [&](NodeIndex start, NodeIndex goal, const std::vector<NodeIndex>& banned) {
        return reference::astar_search(g, start, goal, banned, ws);
      },
      [&](const NodePath& path) { reply = reference::reply_object(g, path); },
      [&](const NodePath&) {
        return reply.dump(-1, ' ', false, qv::Json::error_handler_t::replace);
      });
}

void BM_LocalRouteWarm(benchmark::State& state) {
  Fixture& f = fixture();
  const auto i = static_cast<std::size_t>(state.range(0));
  state.SetLabel(kNames[i]);
  std::size_t pairs = 1000;
  if (i == 0) {
    const char* env = std::getenv("QV_BENCH_GRID_PAIRS");
    pairs = env ? std::strtoul(env, nullptr, 10) : 200;
  }
  const auto args = node_requests(f.graphs[i], static_cast<int>(i), pairs);
  SplitRow row;
  row.graph = kNames[i];
  for (auto _ : state) {
    GraphCacheCell cache;  // warm: the graph and its snapping index cached first
    compute_local_route(cache, f.app, qv::ArgReader("compute_local_route", args[0]));
    // The parts one by one run on what the command cached, its tables included: the
    // requests run one after another, as under the cache's lock.
    std::shared_ptr<const SnapIndex> snap;
    std::shared_ptr<RouteWorkspace> now;
    const RoutingGraph* cached = nullptr;
    {
      auto guard = cache.lock();
      snap = guard.entry()->snap;
      now = guard.entry()->search;
      cached = &guard.entry()->graph;
    }
    const RoutingGraph& g = *cached;
    reference::Workspace before;
    for (std::size_t k = 0; k < args.size(); ++k) {
      const qv::Json& a = args[k];
      const auto t0 = Clock::now();
      const auto result =
          compute_local_route(cache, f.app, qv::ArgReader("compute_local_route", a));
      row.now.command.push_back(ms_between(t0, Clock::now()));
      // Alternate which goes first, so that neither always finds the caches warm.
      std::string text_now, text_before;
      if (k % 2) {
        text_now = split_now(g, *snap, *now, a, row.now);
        text_before = split_before(g, *snap, before, a, row.before);
      } else {
        text_before = split_before(g, *snap, before, a, row.before);
        text_now = split_now(g, *snap, *now, a, row.now);
      }
      row.no_route += result.ok() ? 0 : 1;
      const std::string command_text = result.ok() ? result.json_text() : result.error();
      row.different += command_text != text_before || text_now != text_before;
    }
  }
  row.pairs = args.size();
  const Spread now = spread(row.now.command), before = spread(row.before.total);
  state.counters["pairs"] = static_cast<double>(row.pairs);
  state.counters["median_ms"] = now.median;
  state.counters["p95_ms"] = now.p95;
  state.counters["before_median_ms"] = before.median;
  state.counters["no_route"] = static_cast<double>(row.no_route);
  state.counters["different"] = static_cast<double>(row.different);
  state.counters["peak_MB"] = peak_mb();
  g_split_rows.push_back(std::move(row));
}

void print_split_table() {
  if (g_split_rows.empty())
    return;
  std::printf("\nWarm local route per request, ms: median / p95\n");
  std::printf("%-8s %-7s %6s %19s %19s %19s %19s %19s %19s\n", "graph", "code", "pairs", "snap",
              "search", "reply build", "reply text", "sum", "command");
  auto cell = [](const std::vector<double>& ms) {
    if (ms.empty())
      return std::string("-");
    const Spread s = spread(ms);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%8.4f / %8.4f", s.median, s.p95);
    return std::string(buffer);
  };
  for (const SplitRow& r : g_split_rows) {
    for (const auto& [code, s] : {std::pair<const char*, const Split&>{"now", r.now},
                                  std::pair<const char*, const Split&>{"before", r.before}}) {
      std::printf("%-8s %-7s %6zu %19s %19s %19s %19s %19s %19s\n", r.graph.c_str(), code, r.pairs,
                  cell(s.snap).c_str(), cell(s.search).c_str(), cell(s.build).c_str(),
                  cell(s.text).c_str(), cell(s.total).c_str(), cell(s.command).c_str());
    }
    const Spread now = spread(r.now.total), before = spread(r.before.total);
    // Each request's two runs follow each other, so their ratio shares the machine's load.
    auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
      std::vector<double> q;
      for (std::size_t k = 0; k < a.size(); ++k)
        q.push_back(a[k] / b[k]);
      return spread(q).median;
    };
    std::printf(
        "%-8s side by side: median %.4f ms before, %.4f ms now (%.2fx faster; median of "
        "the requests' own ratios %.2fx, of their searches' %.2fx); p95 %.4f before, "
        "%.4f now; %zu without a route; %zu replies different\n",
        r.graph.c_str(), before.median, now.median, before.median / now.median,
        ratio(r.before.total, r.now.total), ratio(r.before.search, r.now.search), before.p95,
        now.p95, r.no_route, r.different);
  }
  std::printf("peak memory %.1f MB\n", peak_mb());
}

BENCHMARK(BM_GraphFileWrite)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphFileLoad)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HasRoutingGraph);
BENCHMARK(BM_LocalRouteWarm)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalRouteCold)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_split_table();
  return 0;
}
