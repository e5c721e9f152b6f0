#!/usr/bin/env bash
# Starts the program from the build folder. Without a display it runs under
# a virtual X server (Xvfb) so that it still starts; without a session bus it
# gets one of its own, which single instance, the tray and toasts need.
set -euo pipefail
build=${1:-build}
program=("$build/src/vantore" "${@:2}")
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  program=(dbus-run-session -- "${program[@]}")
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found; starting VANTORE under Xvfb (xvfb-run -a)"
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "${program[@]}"
fi
exec "${program[@]}"
