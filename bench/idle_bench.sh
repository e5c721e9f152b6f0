#!/usr/bin/env bash
# Runs only the idle benchmark (about 4 minutes): the program in the tray and
# with its window, beside a bare WebKitGTK window, under Xvfb.
set -euo pipefail
build=${1:-build}
cmake --build "$build" --target vantore bare_webview
/usr/bin/python3 "$(dirname "$0")/idle_bench.py" "$build"/src/vantore "$build"/bench/bare_webview "${2:-60}"
