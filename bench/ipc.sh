#!/usr/bin/env bash
# Byte-transfer benchmark (not a test): fs.readFile of a 32 MiB file through the page API
# against a fetch() of the same file from the stand-in backend on loopback, in one run of the
# test build under a fresh Xvfb display. Prints the timings and the ratio.
#
# Usage: bench/ipc.sh [BUILD_DIR] [RUNS] [PORT]
#   BUILD_DIR defaults to build-test (run `make build-test TEST_PORT=<PORT>` first); PORT is
#   the stand-in backend's port the build was made for (default 8791).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-test}
export ORVEL_BUILD_DIR="$root/$build"
export ORVEL_BENCH_RUNS=${2:-7}
export ORVEL_TEST_PORT=${3:-8791}
cd "$root"
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- node bench/ipc.mjs \
  2> >(grep -v dbus-daemon >&2)
