// Resident memory of one update install: a 200 MiB package streamed from a loopback
// HTTPS host into the staged file, hashed as it arrives, verified and renamed. The
// package must never be held whole: the growth of the high-water mark stays far below
// its size. The host makes the bytes on the fly, so they do not count either.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "fixtures.hpp"
#include "support/temp_home.hpp"
#include "updater/updater.hpp"

namespace {

constexpr std::size_t kPackageBytes = std::size_t{200} << 20;
constexpr std::size_t kPiece = 1 << 16;

// The byte at `offset` of the package: cheap, and no two pieces alike.
void fill(std::size_t offset, char* out, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>(((offset + i) * 2654435761u) >> 24);
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

void reset_peak() {
  // Writing 5 resets VmHWM to the current resident size (Linux 4.0 and later).
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_InstallTwoHundredMiB(benchmark::State& state) {
  qv::test::TempHome home;
  qv::test::HttpsHost host(home.root());
  const qv::test::SigningKey key = qv::test::SigningKey::make(home.root(), "release");

  const std::filesystem::path signed_copy = home.root() / "package";
  {
    std::ofstream out(signed_copy, std::ios::binary);
    std::string piece(kPiece, '\0');
    for (std::size_t at = 0; at < kPackageBytes; at += kPiece) {
      fill(at, piece.data(), kPiece);
      out.write(piece.data(), kPiece);
    }
  }
  const std::string signature =
      key.sign(signed_copy, "timestamp:0\tfile:package\tversion:4.185.0\tmachine:x86_64\thashed");
  std::filesystem::remove(signed_copy);

  host.serve("/package", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kPackageBytes, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               char piece[kPiece];
                               const std::size_t n = std::min(kPiece, kPackageBytes - offset);
                               fill(offset, piece, n);
                               return sink.write(piece, n);
                             });
  });
  host.serve_bytes("/updater.json", qv::test::offer_manifest(host.url("/package"), signature));

  const std::filesystem::path program = home.root() / "app" / "quorvanel";
  qv::test::write_file(program, "old");
  const qv::updater::UpdaterSettings settings =
      qv::test::updater_settings(host, "/updater.json", key.pubkey, program);

  long growth_kib = 0;
  for (auto _ : state) {
    qv::updater::Updater updater(settings);
    const auto found = updater.check({});
    const auto reserved =
        updater.reserve_install((*qv::updater::value_of(found))["rid"].get<std::int64_t>());
    // Warm the transfer machinery so that its one-time allocations are not counted.
    reset_peak();
    const long before = status_kib("VmRSS:");
    std::size_t messages = 0;
    const auto failure =
        updater.install(*qv::updater::value_of(reserved), [&](const qv::Json&) { ++messages; });
    const long peak = status_kib("VmHWM:");
    if (failure) {
      state.SkipWithError(failure->message.c_str());
      break;
    }
    growth_kib = peak - before;
    state.counters["messages"] = static_cast<double>(messages);
  }
  state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  state.counters["package_MiB"] = static_cast<double>(kPackageBytes >> 20);
  std::printf("update install of a %zu MiB package: resident growth %.1f MiB (goal: below 32)\n",
              kPackageBytes >> 20, static_cast<double>(growth_kib) / 1024.0);
}
BENCHMARK(BM_InstallTwoHundredMiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
