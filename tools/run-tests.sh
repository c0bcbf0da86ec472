#!/usr/bin/env bash
# Runs every test layer that exists: native (CTest: GoogleTest, tool and shell tests),
# then the node test suites (pages, backend, browser). Fails when any layer fails.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
status=0

echo "== native tests (ctest)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" || status=1

node_dirs=()
for d in tests/web tests/backend tests/e2e; do
  if compgen -G "$d/**/*.test.js" >/dev/null || compgen -G "$d/*.test.js" >/dev/null; then
    node_dirs+=("$d")
  fi
done
if ((${#node_dirs[@]})); then
  echo "== node tests: ${node_dirs[*]}"
  mapfile -t files < <(find "${node_dirs[@]}" -name '*.test.js' | sort)
  # A test file that never ends must fail the run, not hold it until CI gives up.
  QV_BUILD_DIR="$PWD/$build" timeout --kill-after=30 2400 \
    node --test --test-concurrency=1 --test-reporter=spec --test-reporter-destination=stdout \
      --test-reporter=./tools/test-report-reporter.mjs --test-reporter-destination=desktop-dist/admin/test-report.json \
      "${files[@]}" || status=1
fi

exit $status
