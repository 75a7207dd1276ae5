#!/usr/bin/env bash
# Start-up benchmark (not a test): the program against Chromium in app mode on the same start
# page, side by side in one run under a fresh Xvfb display. Prints the figures and the ratios.
#
# Usage: bench/startup.sh [BUILD_DIR] [RUNS]   (BUILD_DIR defaults to build; run `make build`)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c++ -O2 -std=c++20 -o "$work/first-paint-probe" "$root/bench/first-paint-probe.cc" -lX11
# -br: a black screen before anything is painted.
xvfb-run -a -s "-screen 0 1920x1080x24 -br" dbus-run-session -- \
  node "$root/bench/startup.mjs" "$root/$build" "$runs" "$work/first-paint-probe" 2> >(grep -v dbus-daemon >&2)
