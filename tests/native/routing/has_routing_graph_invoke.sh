#!/usr/bin/env bash
# has_routing_graph through the real dispatcher: false on an empty home (the folder
# is still created), true once the route's file starts with the graph magic.
set -euo pipefail
invoke=$1
rm -rf "$XDG_DATA_HOME" "$XDG_STATE_HOME"
identifier=$(node -e "console.log(require('$(dirname "$0")/../../../app.config.json').identifier)")
folder="$XDG_DATA_HOME/$identifier/routing-graphs"
check() {  # check EXPECTED_OK
  local out
  out=$("$invoke" has_routing_graph '{"routeNumber":7}')
  node -e "const r = JSON.parse(process.argv[1]); if (r.ok !== $1) { console.error('unexpected reply', r); process.exit(1); }" "$(head -n1 <<<"$out")"
}
check false
[[ -d $folder ]] || { echo "routing-graphs folder not created"; exit 1; }
printf 'QVGRAPH2' >"$folder/7.bin"
check true
echo "has_routing_graph through qv-invoke: ok"
