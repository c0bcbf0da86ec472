#!/usr/bin/env bash
# The local backend: a private Postgres cluster with our schema, and qv-backend in
# front of it.
#
#   backend/dev.sh start                      create (once) and start both; prints the
#                                             QUORVANEL_BACKEND_URL / _KEY / DB_URL lines
#   backend/dev.sh stop                       stop both
#   backend/dev.sh running                    exit status 0 when qv-backend answers
#   backend/dev.sh create-team LOGIN PASSWORD add a team (the cluster must be running)
#
# Settings (environment):
#   QV_BACKEND_DIR   state folder: cluster, socket, objects, secrets, logs (.backend/)
#   QV_DB_PORT       Postgres port on 127.0.0.1 (54329)
#   QV_BACKEND_PORT  qv-backend port on 127.0.0.1 (54321)
#   QV_BUILD_DIR     where qv-backend was built (build/)
#   QV_DIST_DIR      pages served by qv-backend (desktop-dist/)
#   QV_DEMO=0        skip the demo team (else it is created once, with a driver, a truck
#                    and a published route through Monaco, and left to the office from
#                    then on: backend/demo/seed.sql)
#   QV_DB_FAST=1     throw-away clusters (tests): no fsync at initdb or at run time
#   QV_START_WAIT    seconds qv-backend may take to answer at start (60)
#
# Secrets (the API key's signing secret, database passwords, the demo team's
# password and its driver's PIN) are made at random when the state folder is created and kept in
# QV_BACKEND_DIR/secrets.env (mode 600). As root, the cluster belongs to the
# postgres user, since Postgres refuses to run as root.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
STATE=${QV_BACKEND_DIR:-$ROOT/.backend}
DB_PORT=${QV_DB_PORT:-54329}
HTTP_PORT=${QV_BACKEND_PORT:-54321}
BUILD=${QV_BUILD_DIR:-$ROOT/build}
DIST=${QV_DIST_DIR:-$ROOT/desktop-dist}
PGBIN=${QV_PGBIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)}
DB=quorvanel
PGDATA=$STATE/pgdata
SOCKDIR=$STATE/run
SECRETS=$STATE/secrets.env

die() { echo "backend/dev.sh: $*" >&2; exit 1; }

# Dies with MESSAGE and the last lines of LOG: whoever reads the message may find the
# state folder gone (the tests remove theirs), and the log with it.
die_with_log() {
  local log=$1 message=$2 last
  last=$(tail -n 20 "$log" 2>/dev/null | sed 's/^/  /') || true
  [[ -n $last ]] || die "$message (nothing in $log)"
  die "$message; the last lines of $log:"$'\n'"$last"
}
[[ -x $PGBIN/pg_ctl ]] || die "PostgreSQL server binaries not found (set QV_PGBIN)"

# Postgres runs as the owner of the cluster: postgres when we are root.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

psql_admin() {
  PGOPTIONS="-c client_min_messages=warning" PGPASSWORD= "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$SOCKDIR" -p "$DB_PORT" -U postgres "$@"
}

random_secret() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

init_state() {
  mkdir -p "$STATE"
  # As root, postgres must be able to pass through to its own folders inside.
  if [[ $(id -u) -eq 0 ]]; then chmod 711 "$STATE"; else chmod 700 "$STATE"; fi
  if [[ $(id -u) -eq 0 ]] && ! runuser -u postgres -- test -x "$STATE"; then
    die "the postgres user cannot reach $STATE (a folder above it is closed to others): set QV_BACKEND_DIR to a folder it can reach, e.g. /var/tmp/quorvanel-backend"
  fi
  if [[ ! -f $SECRETS ]]; then
    umask 077
    {
      echo "JWT_SECRET=$(random_secret 32)"
      echo "AUTH_PASSWORD=$(random_secret 16)"
      echo "ADMIN_PASSWORD=$(random_secret 16)"
      echo "DEMO_PASSWORD=demo-$(random_secret 4)"
    } >"$SECRETS"
  fi
  # State folders made before the demo driver existed have no PIN for it yet.
  if ! grep -q '^DEMO_PIN=' "$SECRETS"; then
    echo "DEMO_PIN=$(printf '%04d' $(($(od -An -N2 -tu2 /dev/urandom) % 10000)))" >>"$SECRETS"
  fi
  mkdir -p "$SOCKDIR" "$STATE/storage"
  if [[ ! -f $PGDATA/PG_VERSION ]]; then
    mkdir -p "$PGDATA"
    if [[ $(id -u) -eq 0 ]]; then
      chown postgres:postgres "$PGDATA" "$SOCKDIR"
    fi
    chmod 700 "$PGDATA"
    as_owner "$PGBIN/initdb" -D "$PGDATA" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
      -E UTF8 --locale=C.UTF-8 ${QV_DB_FAST:+--no-sync} >"$STATE/initdb.log" 2>&1 || die_with_log "$STATE/initdb.log" "initdb failed"
  fi
  [[ $(id -u) -eq 0 ]] && chown postgres:postgres "$SOCKDIR"
  chmod 700 "$SOCKDIR"
}

pg_running() { as_owner "$PGBIN/pg_ctl" -D "$PGDATA" status >/dev/null 2>&1; }

# The cluster lives on a local disk and its tables stay in memory, where reading a page
# out of order costs about as much as the next one: at the default random_page_cost the
# planner would rather sort a whole team's rows by a text key on every page of a read
# than walk the index that holds them in that order.
start_postgres() {
  if ! pg_running; then
    as_owner "$PGBIN/pg_ctl" -D "$PGDATA" -l "$PGDATA/postgres.log" -w -t "${QV_START_WAIT:-60}" \
      -o "-c listen_addresses=127.0.0.1 -p $DB_PORT -c unix_socket_directories=$SOCKDIR -c random_page_cost=1.1 ${QV_DB_FAST:+-c fsync=off -c synchronous_commit=off}" \
      start >/dev/null || die_with_log "$PGDATA/postgres.log" "Postgres did not start"
  fi
}

migrate() {
  # shellcheck disable=SC1090
  source "$SECRETS"
  if ! psql_admin -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname = '$DB'" | grep -q 1; then
    psql_admin -d postgres -c "CREATE DATABASE $DB"
  fi
  for f in "$ROOT"/backend/schema/*.sql; do
    psql_admin -d "$DB" -f "$f" >/dev/null || die "migration $(basename "$f") failed"
  done
  # psql substitutes :'name' (quoted as a literal) only in script input, not in -c.
  psql_admin -d "$DB" -v auth="$AUTH_PASSWORD" -v admin="$ADMIN_PASSWORD" >/dev/null <<'SQL'
ALTER ROLE qv_authenticator PASSWORD :'auth';
ALTER ROLE postgres PASSWORD :'admin';
SQL
}

create_team() {
  # shellcheck disable=SC1090
  source "$SECRETS"
  psql_admin -d "$DB" -tA -v login="$1" -v pw="$2" -v name="${3:-$1}" <<'SQL'
SELECT public.map_admin_create_team(:'login', :'pw', :'name');
SQL
}

server_pid() { [[ -f $STATE/qv-backend.pid ]] && cat "$STATE/qv-backend.pid"; }

# State and parent of process PID ("S 1234"), from /proc; fails when there is none.
proc_state() {
  sed -E 's/^[0-9]+ \(.*\) ([A-Z]) ([0-9]+) .*/\1 \2/' "/proc/$1/stat" 2>/dev/null
}

# Process PID is alive (not a zombie) and runs a qv-backend (its program may have been
# replaced by a rebuild since: then the link reads "... (deleted)").
runs_server() {
  local exe state
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  [[ $(basename "${exe% (deleted)}") == qv-backend ]] || return 1
  state=$(proc_state "$1") || return 1
  [[ ${state% *} != Z && ${state% *} != X ]]
}

# The recorded process is alive and is a qv-backend. A process killed a moment ago, or
# a pid taken again by another program, is neither.
server_alive() {
  local pid
  pid=$(server_pid) || return 1
  runs_server "$pid"
}

# Process PID is alive and a child of this script, whatever it runs.
own_child_alive() {
  local state
  state=$(proc_state "$1") || return 1
  [[ ${state% *} != Z && ${state% *} != X && ${state#* } == "$$" ]]
}

server_answers() { curl -s --max-time 5 -o /dev/null "http://127.0.0.1:$HTTP_PORT/rest/v1/"; }

server_running() { server_alive && server_answers; }

# The running server is not the program in the build folder: that was rebuilt (or
# replaced) after the server started.
server_outdated() {
  local pid started
  pid=$(server_pid) || return 1
  [[ /proc/$pid/exe -ef $BUILD/qv-backend ]] || return 0
  started=$(($(date +%s) - $(ps -o etimes= -p "$pid")))
  (($(stat -c %Y "$BUILD/qv-backend") > started))
}

stop_server() {
  local pid
  if server_alive; then
    pid=$(server_pid)
    kill "$pid" 2>/dev/null || true
    # A deadline, not a count of tries: on a busy machine each try takes longer.
    local deadline=$((SECONDS + 10))
    while server_alive && ((SECONDS < deadline)); do sleep 0.05; done
    server_alive && kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$STATE/qv-backend.pid"
}

start_server() {
  # shellcheck disable=SC1090
  source "$SECRETS"
  local bin=$BUILD/qv-backend
  [[ -x $bin ]] || die "$bin not found: build the qv-backend target first"
  export QV_BACKEND_HOST=127.0.0.1 QV_BACKEND_PORT=$HTTP_PORT QV_JWT_SECRET=$JWT_SECRET \
    QV_DATA_DIR=$STATE/storage QV_DIST_DIR=$DIST \
    QV_DB_URL="host=127.0.0.1 port=$DB_PORT dbname=$DB user=qv_authenticator password=$AUTH_PASSWORD"
  if server_alive && server_outdated; then
    echo "backend/dev.sh: $bin was rebuilt: restarting qv-backend" >&2
    stop_server
  fi
  if ! server_running; then
    # Ours but not answering (hung, or still dying): it would hold the port.
    stop_server
    local log=$STATE/qv-backend.log pid
    nohup "$bin" >>"$log" 2>&1 </dev/null &
    pid=$!
    # Recorded at once, so that a stop finds the server even when this script is ended
    # during the start.
    echo "$pid" >"$STATE/qv-backend.pid"
    # A deadline, not a count of tries: on a busy machine each try takes longer.
    local deadline=$((SECONDS + ${QV_START_WAIT:-60}))
    # The child is a fork of this shell, then nohup, until it executes qv-backend (on a
    # busy machine, for a while): till then only its end says that the start failed.
    until runs_server "$pid"; do
      own_child_alive "$pid" || die_with_log "$log" "qv-backend stopped at start"
      ((SECONDS < deadline)) || die_with_log "$log" "qv-backend did not start within ${QV_START_WAIT:-60} s"
      sleep 0.01
    done
    until server_answers; do
      server_alive || die_with_log "$log" "qv-backend stopped at start"
      ((SECONDS < deadline)) || die_with_log "$log" "qv-backend did not answer on port $HTTP_PORT"
      sleep 0.05
    done
    # Another program answering on the port would have ended the wait as well.
    server_alive || die_with_log "$log" "qv-backend stopped at start"
  fi
  KEY=$("$bin" mint-key)
}

case ${1:-} in
  start)
    init_state
    start_postgres
    migrate
    if [[ ${QV_DEMO:-1} != 0 ]]; then
      # shellcheck disable=SC1090
      source "$SECRETS"
      # Writes the team and its day only when there is no demo team yet.
      psql_admin -d "$DB" -v login=demo -v password="$DEMO_PASSWORD" -v name="Demo Team" -v pin="$DEMO_PIN" \
        -f "$ROOT/backend/demo/seed.sql" >/dev/null ||
        die "the demo team's rows could not be written"
      echo "demo team: login name demo, password $DEMO_PASSWORD; driver Demo Driver, PIN $DEMO_PIN"
    fi
    start_server
    echo "QUORVANEL_BACKEND_URL=http://127.0.0.1:$HTTP_PORT"
    echo "QUORVANEL_BACKEND_KEY=$KEY"
    echo "QUORVANEL_DB_URL=postgresql://postgres:$ADMIN_PASSWORD@127.0.0.1:$DB_PORT/$DB"
    ;;
  stop)
    stop_server
    if [[ -f $PGDATA/PG_VERSION ]] && pg_running; then
      as_owner "$PGBIN/pg_ctl" -D "$PGDATA" -m fast -w stop >/dev/null
    fi
    ;;
  running)
    # Exit status only: 0 when qv-backend is up and answering.
    server_running
    ;;
  create-team)
    [[ $# -ge 3 ]] || die "usage: backend/dev.sh create-team LOGIN PASSWORD"
    pg_running || die "the backend is not running: backend/dev.sh start"
    create_team "$2" "$3" "${4:-$2}"
    ;;
  *)
    die "usage: backend/dev.sh start|stop|running|create-team LOGIN PASSWORD"
    ;;
esac
