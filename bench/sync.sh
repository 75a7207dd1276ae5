#!/usr/bin/env bash
# Folder-sync benchmark (not a test): the first reconcile of a fresh local folder from the
# stand-in backend, driven in the test build under a fresh Xvfb display, against curl
# downloading the same files one after the other from the same server in the same run. Two
# sets: 5,000 files of 10 KB and 10 files of 20 MB. Prints both times and their ratio, the
# floors (the page itself fetching the files, one after the other and six at a time as the
# engine does, writing nothing) against both, the web process's peak resident memory, and the
# time from saving a local file to the server having it. Then ten conversation switches with 5,000 synced files against ten with the sync off,
# and their ratio.
#
# Usage: bench/sync.sh [BUILD_DIR] [PORT] [SAVES]
#   BUILD_DIR defaults to build-test (run `make build-test TEST_PORT=<PORT>` first); PORT is
#   the stand-in backend's port the build was made for (default 8791); SAVES is the number
#   of timed local saves (default 5). ORVEL_BENCH_ONLY=switches runs the conversation
#   switches alone; ORVEL_BENCH_ONLY=small or =large one set of files alone.
set -euo pipefail
source "$(dirname "$0")/lib/test-build.sh"
export ORVEL_BENCH_SAVES=${3:-5}
use_test_build "${1:-build-test}" "${2:-8791}"
run_under_xvfb bench/sync.mjs
