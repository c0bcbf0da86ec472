#!/usr/bin/env bash
# Starts the local backend (when present) and, unless QV_PUBLIC_SERVICES=1, the offline
# stand-ins for the outside services (tools/outside-services/demo.mjs), then runs the
# application against them. When the window closes, what this script started is stopped
# again; a backend that was already running (backend/dev.sh start) stays.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
started_backend=0
services_pid=

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n $services_pid ]]; then
    kill "$services_pid" 2>/dev/null || true
    wait "$services_pid" 2>/dev/null || true
    echo "run-app: stopped the outside services"
  fi
  if ((started_backend)); then
    QV_BUILD_DIR="$build" backend/dev.sh stop || true
    echo "run-app: stopped the local backend"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ -x backend/dev.sh ]]; then
  QV_BUILD_DIR="$build" backend/dev.sh running || started_backend=1
  while IFS= read -r line; do
    case $line in
      QUORVANEL_DB_URL=*) export "${line?}" ;;  # carries a password: never shown
      QUORVANEL_*=*) export "${line?}"; echo "$line" ;;
      *) echo "$line" ;;
    esac
  done < <(QV_BUILD_DIR="$build" backend/dev.sh start)
fi

if [[ ${QV_PUBLIC_SERVICES:-0} != 1 ]]; then
  # Its first lines are the settings that aim the window at it, then a line saying it is
  # ready; what it logs after that goes to the terminal.
  coproc SERVICES { exec node tools/outside-services/demo.mjs "$build"; }
  services_pid=$SERVICES_PID
  ready=0
  while IFS= read -r -u "${SERVICES[0]}" line; do
    case $line in
      QUORVANEL_*=*) export "${line?}" ;;
      "outside services ready"*) echo "run-app: $line"; ready=1; break ;;
    esac
  done
  ((ready)) || { echo "run-app: the outside services did not start" >&2; exit 1; }
fi

"$build/quorvanel"
