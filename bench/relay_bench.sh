#!/usr/bin/env bash
# Runs only the relay benchmark (about 3 minutes): the relay against real
# nginx-rtmp and ffmpeg peers beside the tee and nginx-push baselines.
set -euo pipefail
build=${1:-build}
cmake --build "$build" --target relay_bench
"$build"/bench/relay_bench --benchmark_counters_tabular=true
