// The cost of reading a request body as JSON, against the number of elements: a body
// of N empty objects ("[{},{},...]", about 3 bytes each), the shape that cost the
// square of N while the depth was checked by a parser callback. The fitted
// complexity line must read O(N), with the time per element flat from the smallest
// body to the largest that is parsed (kMaxJsonValues); a 16 MiB body of them (the
// body limit) is refused by the pre-scan alone, whose time is the last line.
//
//   build/bench/backend_json_parse_bench

#include <benchmark/benchmark.h>

#include <string>

#include "http_util.hpp"

namespace {

std::string empty_objects(std::size_t n) {
  std::string text = "[";
  text.reserve(3 * n + 2);
  for (std::size_t i = 0; i < n; ++i)
    text += i ? ",{}" : "{}";
  return text + "]";
}

void BM_ParseEmptyObjects(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string body = empty_objects(n);
  for (auto _ : state) {
    auto value = qvb::parse_json(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetComplexityN(static_cast<std::int64_t>(n));
  state.counters["body_MB"] = static_cast<double>(body.size()) / (1 << 20);
  // Seconds per element, shown in nanoseconds by the unit suffix ("n").
  state.counters["per_element"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
// 10,000 elements to the most a body may hold (each object and each comma counts).
BENCHMARK(BM_ParseEmptyObjects)
    ->RangeMultiplier(2)
    ->Range(10'000, 320'000)
    ->Arg(qvb::kMaxJsonValues / 2)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A 16 MiB body of 5.6 million empty objects: discarded by the pre-scan.
void BM_Refuse16MiB(benchmark::State& state) {
  const std::string body = empty_objects(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = qvb::parse_json(body);
    if (!value.is_discarded())
      state.SkipWithError("a 16 MiB body of empty objects was parsed");
    benchmark::DoNotOptimize(value);
  }
  state.counters["body_MB"] = static_cast<double>(body.size()) / (1 << 20);
}
BENCHMARK(BM_Refuse16MiB)->Arg(5'592'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
