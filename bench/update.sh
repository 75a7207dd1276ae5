#!/usr/bin/env bash
# Self-update benchmark (not a test): a 100 MB installer downloaded and verified through the
# program's updater.downloadAndInstall from the stand-in's https update server on loopback,
# against curl fetching the same file and minisign -V verifying it, in one run. Prints both
# times and their ratio, the page's main-thread time during the download and the program's
# resident memory before and at its peak.
#
# Usage: bench/update.sh [BUILD_DIR] [PORT] [MiB]
#   BUILD_DIR defaults to build-test (run `make build-test TEST_PORT=<PORT>` first); PORT is
#   the stand-in backend's port the build was made for (default 8791); MiB is the installer's
#   size (default 100).
set -euo pipefail
source "$(dirname "$0")/lib/test-build.sh"
export ORVEL_BENCH_MIB=${3:-100}
use_test_build "${1:-build-test}" "${2:-8791}"
run_under_xvfb bench/update.mjs
