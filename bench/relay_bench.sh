#!/usr/bin/env bash
# Runs only the relay benchmark (about 9 minutes): the relay against real
# nginx-rtmp and ffmpeg peers beside the tee and nginx-push baselines, for 1,
# 4, 8 and 16 destinations, then a table of each count's paths side by side.
set -euo pipefail
build=${1:-build}
cmake --build "$build" --target relay_bench
"$build"/bench/relay_bench --benchmark_counters_tabular=true
