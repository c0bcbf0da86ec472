#!/usr/bin/env bash
# A graph file that is not a regular file, through the real dispatcher: a FIFO, a
# link to /dev/zero and a folder in the route's place. has_routing_graph answers
# false and compute_local_route fails with the load error, each at once (a bounded
# wait turns a hang into a failure).
set -euo pipefail
invoke=$1
rm -rf "$XDG_DATA_HOME" "$XDG_STATE_HOME"
identifier=$(node -e "console.log(require('$(dirname "$0")/../../../app.config.json').identifier)")
folder="$XDG_DATA_HOME/$identifier/routing-graphs"
"$invoke" has_routing_graph '{"routeNumber":1}' >/dev/null  # creates the folder

mkfifo "$folder/1.bin"
ln -s /dev/zero "$folder/2.bin"
mkdir "$folder/3.bin"
ln -s /dev/null "$folder/4.bin"

expect() {  # expect ROUTE COMMAND EXPECTED_FIRST_LINE_AS_JSON
  local out rc=0
  # qv-invoke ends with a failure status when the command answers an error.
  out=$(timeout 10 "$invoke" "$2" "{\"routeNumber\":$1,\"fromLat\":0,\"fromLon\":0,\"toLat\":0,\"toLon\":0.001}") || rc=$?
  if ((rc >= 124)); then
    echo "$2 on route $1 did not answer in time: $out"
    exit 1
  fi
  node -e "
    const got = JSON.parse(process.argv[1]), want = JSON.parse(process.argv[2]);
    if (JSON.stringify(got) !== JSON.stringify(want)) {
      console.error('route $1 $2: got', got, 'want', want);
      process.exit(1);
    }" "$(head -n1 <<<"$out")" "$3"
}
for route in 1 2 3 4; do
  expect "$route" has_routing_graph '{"ok":false}'
  expect "$route" compute_local_route '{"err":"Graph not found: not a regular file"}'
done
echo "graph files that are not regular files through qv-invoke: ok"
