#!/usr/bin/env bash
# Starts the local backend (when present) and runs the application against it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [[ -x backend/dev.sh ]]; then
  while IFS= read -r line; do
    case $line in
      QUORVANEL_DB_URL=*) export "${line?}" ;;  # carries a password: never shown
      QUORVANEL_*=*) export "${line?}"; echo "$line" ;;
      *) echo "$line" ;;
    esac
  done < <(QV_BUILD_DIR="$build" backend/dev.sh start)
fi
exec "$build/quorvanel"
