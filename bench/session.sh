#!/usr/bin/env bash
# Long-session memory benchmark (not a test): the test build under a fresh Xvfb display repeats
# a fixed round of ordinary use (a message with a streamed answer, a file preview or two,
# windows opened and closed, a display mode switch) against the stand-in backend, and prints
# the memory (PSS and dirty private) of the program's processes after every round; then a
# logout and a new sign-in against a fresh sign-in of a newly started program. Aim: after the
# first rounds PSS grows by at most 10 %, and the new sign-in is within 10 % of the fresh one.
#
# Usage: bench/session.sh [BUILD_DIR] [PORT] [MINUTES]
#   BUILD_DIR defaults to build-test (run `make build-test TEST_PORT=<PORT>` first); PORT is
#   the stand-in backend's port the build was made for (default 8791); MINUTES is how long the
#   rounds go on (default 30; a few minutes do for development).
set -euo pipefail
source "$(dirname "$0")/lib/test-build.sh"
export ORVEL_BENCH_MINUTES=${3:-30}
use_test_build "${1:-build-test}" "${2:-8791}"
run_under_xvfb bench/session.mjs
