#!/bin/sh
# Runs the automations benchmark with its baseline: obs-websocket-js from npm,
# installed into the build folder.
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
base=$build/bench/obsws
mkdir -p "$base"
cp "$here/obs_react.mjs" "$base/"
[ -d "$base/node_modules/obs-websocket-js" ] || (cd "$base" && npm install --no-audit --no-fund --silent obs-websocket-js@5.0.8)
VANTORE_OBSWS_SCRIPT=$base/obs_react.mjs exec "$build/bench/automations_bench"
