#!/usr/bin/env bash
# Plug-in bridge benchmark (not a test): calls, an upload and the handshake of plug-in app
# frames through the page's bridge, in the test build under a fresh Xvfb display, each against
# the start page doing the same itself. Prints the figures, the ratios and the aims.
#
# Usage: bench/app-bridge.sh [BUILD_DIR] [ROUNDS] [PORT]
#   BUILD_DIR defaults to build-test (run `make build-test TEST_PORT=<PORT>` first); PORT is
#   the stand-in backend's port the build was made for (default 8791).
set -euo pipefail
source "$(dirname "$0")/lib/test-build.sh"
export ORVEL_BENCH_RUNS=${2:-5}
use_test_build "${1:-build-test}" "${3:-8791}"
run_under_xvfb bench/app-bridge.mjs
