// The cost of reading a request body as JSON.
//
// BM_ParseEmptyObjects: against the number of elements, a body of N empty objects
// ("[{},{},...]", about 3 bytes each), the shape that cost the square of N while the
// depth was checked by a parser callback. The fitted complexity line must read O(N),
// with the time per element flat from the smallest body to the largest that is parsed
// (kMaxJsonValues); a 16 MiB body of them (the body limit) is refused once the limit is
// passed, a fifth of the way in (BM_Refuse16MiB).
//
// BM_ParseShape / BM_TextShape: 12 MB bodies of the shapes a request may take, read
// (parse_json) and written back (json_text, as the handlers pass values to Postgres).
// Each must stay well under a second; the per-byte figure shows where a shape costs.
// The last two are the hash flood's shape, objects as wide as allowed: with plain
// names, and with names whose std::hash agrees in its low 12 bits (what the member
// index used before it was keyed; such names cost it time quadratic in the width).
//
//   build/bench/backend_json_parse_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// A 16 MiB body of 5.6 million empty objects: discarded at the value past the limit.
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

constexpr std::size_t kShapeBytes = 12'000'000;

// Appends `unit` until the text reaches kShapeBytes (less `reserve` for what comes after).
void fill(std::string& text, std::string_view unit, std::size_t reserve = 0) {
  while (text.size() + unit.size() + reserve < kShapeBytes)
    text += unit;
}

struct Shape {
  const char* name;
  std::string body;
};

// Appends every piece to `text` (one += each, which GCC 12 does not misread as an
// overlapping copy the way it does some chains of +).
template <class... Pieces>
void add(std::string& text, const Pieces&... pieces) {
  (text.append(pieces), ...);
}

std::vector<Shape> make_shapes() {
  std::vector<Shape> shapes;
  {
    std::string s = "{\"p_login_name\":\"";
    s.append(kShapeBytes - s.size() - 2, 'x');
    shapes.push_back({"one_string", s + "\"}"});
  }
  {
    // Latin, Greek, CJK and an emoji: every sequence length, no escapes.
    std::string s = "[\"";
    fill(s,
         "Stra\xc3\x9f"
         "e \xce\xb1\xce\xb2 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x9a\x9b ",
         2);
    shapes.push_back({"one_string_utf8", s + "\"]"});
  }
  {
    std::string s = "\"";
    fill(s, R"(\"\\\n\t\u00e9\ud83d\ude9b/)", 1);
    shapes.push_back({"escapes_string", s + "\""});
  }
  {
    // As wide as an object may be, each member a long text.
    std::string s = "{";
    const std::string value(kShapeBytes / 10'000 - 16, 'v');
    for (int i = 0; i < 10'000; ++i)
      add(s, i ? ",\"k" : "\"k", std::to_string(i), "\":\"", value, "\"");
    shapes.push_back({"wide_object", s + "}"});
  }
  {
    std::string s = "[";
    for (int i = 0; s.size() + 16 < kShapeBytes; ++i)
      add(s, i ? "," : "", std::to_string(i * 7919 % 1000003), ".", std::to_string(i % 97), "e-3");
    shapes.push_back({"number_array", s + "]"});
  }
  {
    std::string s = "[";
    for (int i = 0; s.size() + 48 < kShapeBytes && i < 330'000; ++i)
      add(s, i ? ",{\"id\":" : "{\"id\":", std::to_string(i), ",\"name\":\"Stop ",
          std::to_string(i), "\"}");
    shapes.push_back({"small_objects", s + "]"});
  }
  {
    // Rows of a batch insert with long notes.
    std::string s = "[";
    const std::string notes(2'000, 'n');
    for (int i = 0; s.size() + notes.size() + 64 < kShapeBytes; ++i)
      add(s, i ? ",{\"id\":\"w" : "{\"id\":\"w", std::to_string(i), "\",\"lat\":44.5,\"notes\":\"",
          notes, "\"}");
    shapes.push_back({"rows_long_strings", s + "]"});
  }
  {
    // Nested as deep as allowed, pretty-printed: most bytes are indentation.
    std::string s = "[";
    for (int rep = 0; s.size() < kShapeBytes - 140'000; ++rep) {
      s += rep ? "," : "";
      for (std::size_t d = 1; d < qvb::kMaxJsonDepth; ++d)
        add(s, "\n", std::string(2 * d, ' '), "[");
      for (std::size_t d = qvb::kMaxJsonDepth - 1; d >= 1; --d)
        add(s, "\n", std::string(2 * d, ' '), "]");
    }
    shapes.push_back({"deep_pretty", s + "]"});
  }
  for (const int bits : {0, 12}) {
    // "m" and seven base-32 digits of a counter; with bits, only the colliding ones.
    std::string object = "{";
    char name[8] = {'m', '0', '0', '0', '0', '0', '0', '0'};
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    int members = 0;
    for (std::uint64_t n = 0; members < 10'000; ++n) {
      for (std::uint64_t rest = n, i = 7; i > 0; --i, rest >>= 5)
        name[i] = "0123456789abcdefghijklmnopqrstuv"[rest & 31];
      if (bits && (std::hash<std::string_view>{}(std::string_view(name, 8)) & mask) != 0)
        continue;
      add(object, members ? ",\"" : "\"", std::string_view(name, 8),
          "\":", std::to_string(members % 10));
      ++members;
    }
    object += "}";
    std::string s = "[";
    for (int i = 0; s.size() + object.size() + 2 < kShapeBytes; ++i)
      add(s, i ? "," : "", object);
    shapes.push_back({bits ? "wide_objects_colliding" : "wide_objects", s + "]"});
  }
  return shapes;
}

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = make_shapes();
  return all;
}

void shape_counters(benchmark::State& state, const std::string& body) {
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["per_byte"] = benchmark::Counter(
      static_cast<double>(body.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ParseShape(benchmark::State& state) {
  const Shape& shape = shapes()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(shape.name);
  for (auto _ : state) {
    auto value = qvb::parse_json(shape.body);
    if (value.is_discarded())
      state.SkipWithError("the body was refused");
    benchmark::DoNotOptimize(value);
  }
  shape_counters(state, shape.body);
}
BENCHMARK(BM_ParseShape)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);

void BM_TextShape(benchmark::State& state) {
  const Shape& shape = shapes()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(shape.name);
  const auto value = qvb::parse_json(shape.body);
  for (auto _ : state) {
    auto text = qvb::json_text(value);
    benchmark::DoNotOptimize(text);
  }
  shape_counters(state, shape.body);
}
BENCHMARK(BM_TextShape)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
