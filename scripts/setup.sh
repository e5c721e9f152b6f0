#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on Debian 12.
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config
  # the sources' layout, checked by make test
  clang-format
  # the coroutine check of make test (clang-query)
  clang-tools-14
  # libraries
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libssl-dev libexpected-dev
  libglib2.0-dev libsecret-1-dev libcurl4-openssl-dev libsodium-dev
  # the studio engine: the rendering library's headers (the library itself is
  # opened at run time; its modules come with obs-studio below), X and font look-ups
  libobs-dev libx11-dev libfontconfig-dev
  # the capture studio: the X screen's monitors
  libxrandr-dev
  # the studio engine's preview pictures (JPEG through libjpeg-turbo)
  libjpeg62-turbo-dev
  # test peers of the studio engine: a window manager for window lists, a window to list
  openbox x11-apps
  # desktop shell: window and web view, toasts, tray menu, embedded assets
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libdbusmenu-glib-dev libbrotli-dev brotli imagemagick
  # the PC monitor: names of graphics cards
  pci.ids
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # test peers: signed update packages
  minisign
  # test peers: secret service, session bus, URL handlers
  gnome-keyring libsecret-tools dbus dbus-x11 desktop-file-utils xdg-utils sqlite3
  # test peers: display, WebDriver for the real program, D-Bus stubs of the tray watcher and toasts
  xvfb xauth x11-utils webkit2gtk-driver python3 python3-dbus python3-gi
  # test peers: keystrokes into the desktop's file dialog
  xdotool
  # test peers: the external OBS Studio with its WebSocket server (runs under Xvfb)
  obs-studio obs-plugins
  # test peers: a WebSocket client of the tests' own, to read OBS back beside the program
  python3-websocket
  # test peers: RTMP relay destinations, publishers and readers, TLS terminator
  ffmpeg nginx libnginx-mod-rtmp libnginx-mod-stream openssl
  # proof runs of the end-to-end tests on a busy machine (a second process keeping cores busy)
  stress-ng
  # test peers and the audio area: a private sound server, its tools and libpulse
  pulseaudio pulseaudio-utils libpulse-dev
  # front end: build and page tests (Debian's chromium driven by playwright-core),
  # and a colour emoji font for the icons the pages show
  nodejs chromium fonts-noto-color-emoji
)

# A nodejs package that brings its own npm (as from the Node.js project's
# repository) conflicts with Debian's npm package; ask for npm only when missing.
if ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q "${missing[@]}"
fi
