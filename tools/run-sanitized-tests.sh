#!/usr/bin/env bash
# The native tests of the HTTP layer that qv-backend and the window's page server share,
# their floods included, built with AddressSanitizer and the standard library's
# assertions (QV_SANITIZE) in a build folder of their own: a connection's state touched
# after it was closed, or an empty optional read, fails a test there instead of passing
# by luck. Builds only those tests' programs.
#   bash tools/run-sanitized-tests.sh [BUILD_DIR]   (default build-sanitize)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-sanitize}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$jobs" --target http_tests shell_page_server_tests
# Leaks are the full suite's business; here the point is what is touched.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1} \
  ctest --test-dir "$build" --output-on-failure --timeout 300 -j"$jobs" \
  -R '^(http\.|RunningPageServer\.|PageServer\.)'
