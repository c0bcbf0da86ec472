#!/usr/bin/env bash
# Installs the npm packages pinned by package-lock.json, once per lock file change.
set -euo pipefail
cd "$(dirname "$0")/.."
stamp=node_modules/.qv-lock-stamp
if [[ -f $stamp ]] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
