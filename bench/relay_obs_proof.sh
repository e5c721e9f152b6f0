#!/usr/bin/env bash
# The relay's start proof with a real OBS Studio publishing into it: for each
# keyframe interval (2 s, and 0, OBS's "auto"), RUNS starts of the relay at 2
# and at 4 destinations, every destination read with ffprobe at its
# nginx-rtmp server. Prints a SUMMARY line per interval and count.
# Usage: bench/relay_obs_proof.sh [BUILD_DIR] [RUNS]   (RUNS: 50)
set -euo pipefail
build=${1:-build}
runs=${2:-50}
cmake --build "$build" --target relay_obs_proof
for keyint in 2 0; do
  VANTORE_RELAY_PROOF_RUNS=$runs VANTORE_OBS_KEYINT=$keyint "$build"/bench/relay_obs_proof
done
