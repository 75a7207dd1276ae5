#!/usr/bin/env bash
# Local MCP relay benchmark (not a test): a flood of lines from a child through the relay
# while the page makes its own requests, and echo calls to a real server through the relay
# against a direct pipe, in the test build under a fresh Xvfb display.
#
# Usage: bench/mcp-relay.sh [BUILD_DIR] [CALLS] [PORT]
#   BUILD_DIR defaults to build-test (run `make build-test TEST_PORT=<PORT>` first); PORT is
#   the stand-in backend's port the build was made for (default 8791).
set -euo pipefail
source "$(dirname "$0")/lib/test-build.sh"
export ORVEL_BENCH_CALLS=${2:-500}
use_test_build "${1:-build-test}" "${3:-8791}"
run_under_xvfb bench/mcp-relay.mjs
