#!/usr/bin/env bash
# Byte-transfer benchmark (not a test): fs.readFile of a 32 MiB file through the page API
# against a fetch() of the same file from the stand-in backend on loopback, in one run of the
# test build under a fresh Xvfb display. Prints the timings and the ratio.
#
# Usage: bench/ipc.sh [BUILD_DIR] [RUNS] [PORT]
#   BUILD_DIR defaults to build-test (run `make build-test TEST_PORT=<PORT>` first); PORT is
#   the stand-in backend's port the build was made for (default 8791).
set -euo pipefail
source "$(dirname "$0")/lib/test-build.sh"
export ORVEL_BENCH_RUNS=${2:-7}
use_test_build "${1:-build-test}" "${3:-8791}"
run_under_xvfb bench/ipc.mjs
