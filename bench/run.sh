#!/usr/bin/env bash
# Runs every benchmark program of the build and prints its figures.
set -euo pipefail
build=${1:-build}
# The obs-websocket-js baseline of profiles_bench (npm; node_modules stays out of git).
if [ ! -d bench/obs-websocket-js/node_modules/obs-websocket-js ]; then
  npm ci --prefix bench/obs-websocket-js --no-audit --no-fund
fi
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
