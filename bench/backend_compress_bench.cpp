// The cost of compressing a reply: a route's 100 published stops as the server sends
// them (about 80 KB of JSON), with gzip and with Brotli at the server's levels. The
// counters give the share of bytes left and the time per reply.
//
//   build/bench/backend_compress_bench

#include <benchmark/benchmark.h>

#include <string>

#include "http/http_compress.hpp"

namespace {

// The shape of map_published_waypoints rows, ids random as the table's are.
std::string stop_list() {
  std::string out = "[";
  unsigned seed = 12345;
  const auto hex_id = [&] {
    std::string id;
    for (int i = 0; i < 32; ++i) {
      seed = seed * 1103515245 + 12345;
      id += "0123456789abcdef"[(seed >> 16) & 15];
      if (i == 7 || i == 11 || i == 15 || i == 19)
        id += '-';
    }
    return id;
  };
  const std::string team = hex_id();
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    out += std::string(i ? "," : "") + "{\"id\":\"" + hex_id() + "\",\"team_id\":\"" + team +
           "\",\"route_number\":7,\"waypoint_id\":\"" + hex_id() + "\",\"customer_id\":\"" +
           hex_id() + "\",\"address\":\"" + n + " Main Street, Springfield, 12345\",\"lat\":52.0" +
           n + "1,\"lon\":5.0" + n + "7,\"sort_order\":" + n + ",\"nickname\":\"Stop " + n +
           "\",\"is_home\":false,\"customer_name\":\"Customer " + n +
           "\",\"service_names\":[\"Garbage 2x95gal weekly\",\"Recycling 1x95gal biweekly\"],"
           "\"service_colors\":[\"#3b7d23\",\"#1f5fa8\"],\"frequency\":\"weekly\",\"cart_count\":2,"
           "\"gallons_per_cart\":95,\"cadence_anchor_date\":null,\"notes\":\"Cans by the side "
           "gate\",\"alert\":null,\"photo_url\":null,\"photo_provider\":null,\"photo_ref\":null,"
           "\"photo_attribution\":null,\"photo_captured_at\":null,\"photo_status\":null,"
           "\"street_view_status\":null,\"street_view_pano_id\":null,\"client_name\":null,"
           "\"created_at\":\"2026-03-0" +
           std::to_string(i % 9 + 1) + "T08:1" + std::to_string(i % 10) + ":00.123456+00:00\"}";
  }
  return out + "]";
}

void BM_Compress(benchmark::State& state) {
  const auto coding = static_cast<qvb::http::Coding>(state.range(0));
  const std::string body = stop_list();
  std::size_t packed = 0;
  for (auto _ : state) {
    auto out = qvb::http::compress_body(body, coding);
    packed = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(coding == qvb::http::Coding::br ? "br" : "gzip");
  state.counters["plain_KB"] = static_cast<double>(body.size()) / 1000;
  state.counters["left_pct"] =
      100.0 * static_cast<double>(packed) / static_cast<double>(body.size());
}
BENCHMARK(BM_Compress)
    ->Arg(static_cast<int>(qvb::http::Coding::gzip))
    ->Arg(static_cast<int>(qvb::http::Coding::br))
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
