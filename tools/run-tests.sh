#!/usr/bin/env bash
# Runs every test layer that exists: native (CTest: GoogleTest, tool and shell tests),
# then the node test files (pages, backend, browser, shell), several files at a time.
# Fails when any layer fails; prints the time of each layer at the end.
#   QV_TEST_JOBS   node test files run at once (default: half the cores, at least 2)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
# The node files get the build folder as an absolute path, since they look for it from
# where they run; one given absolute (BUILD_DIR=/...) is taken as it is.
[[ $build == /* ]] || build=$PWD/$build
status=0
summary=$(mktemp)
failed=$(mktemp)
trap 'rm -f "$summary" "$failed"' EXIT

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }

echo "== native tests (ctest)"
native_start=$(now)
# Cases without a limit of their own get one, so a stuck native test fails by name.
ctest --test-dir "$build" --output-on-failure --timeout 300 -j"$(nproc)" || status=1
native_time=$(since "$native_start")

# The heavy layers first, so that the long files start early.
node_dirs=()
for d in tests/e2e tests/backend tests/web; do
  if compgen -G "$d/**/*.test.js" >/dev/null || compgen -G "$d/*.test.js" >/dev/null; then
    node_dirs+=("$d")
  fi
done
if ((${#node_dirs[@]})); then
  jobs=${QV_TEST_JOBS:-$(($(nproc) / 2))}
  ((jobs >= 2)) || jobs=2
  echo "== node tests, $jobs files at a time: ${node_dirs[*]}"
  mapfile -t files < <(for d in "${node_dirs[@]}"; do find "$d" -name '*.test.js' | sort; done)
  node_start=$(now)
  # Each file starts its own backend, browser, display and ports, so files run side by
  # side. Every test and file has a limit of its own; this one only ends a run that
  # still goes on long after them. The runner ends a file whose tests are done even
  # when a failed test left a handle open.
  QV_BUILD_DIR="$build" timeout --kill-after=30 2400 \
    node tools/run-node-tests.mjs --test-concurrency="$jobs" \
    --test-reporter=spec --test-reporter-destination=stdout \
    --test-reporter=./tools/test-durations.mjs --test-reporter-destination="$summary" \
    --test-reporter=./tools/test-failures.mjs --test-reporter-destination="$failed" \
    --test-reporter=./tools/test-report-reporter.mjs --test-reporter-destination=desktop-dist/admin/test-report.json \
    "${files[@]}" || status=1
  node_time=$(since "$node_start")
fi

echo
echo "== durations"
echo "native (ctest)   $native_time"
if [[ -n ${node_time:-} ]]; then
  echo "node files       $node_time, $jobs at a time; each layer's files summed:"
  node tools/test-durations.mjs "$summary"
fi
if [[ -s $failed ]]; then
  echo
  echo "== failed node tests, and why"
  head -n 40 "$failed"
fi
exit $status
