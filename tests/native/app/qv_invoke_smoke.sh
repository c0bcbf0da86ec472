#!/usr/bin/env bash
# The real command path: qv-invoke on an empty home answers read_team_session with
# null, an unknown command with the not-found text, and bad JSON with a usage error.
set -euo pipefail
invoke=$1
rm -rf "$XDG_DATA_HOME" "$XDG_STATE_HOME"
check() {  # check EXPECTED_STATUS JS_EXPRESSION ARGS...
  local want=$1 expr=$2; shift 2
  set +e; out=$("$invoke" "$@"); status=$?; set -e
  [[ $status == "$want" ]] || { echo "status $status for $*: $out"; exit 1; }
  node -e "const r = JSON.parse(process.argv[1]); if (!($expr)) { console.error('unexpected reply', r); process.exit(1); }" "$(head -n1 <<<"$out")"
}
check 0 "'ok' in r && r.ok === null" read_team_session
check 0 "r.ok === null" write_team_session '{"json":"{\"x\":1}"}'
check 0 "r.ok === '{\"x\":1}'" read_team_session
check 1 "r.err === 'Command Read_team_session not found'" Read_team_session
check 1 "r.err.startsWith('invalid args \`json\` for command \`write_launcher_cache\`')" write_launcher_cache '{}'
set +e; "$invoke" read_team_session '{bad' 2>/dev/null; status=$?; set -e
[[ $status == 2 ]] || { echo "bad JSON should be a usage error"; exit 1; }
echo "qv-invoke smoke: ok"
