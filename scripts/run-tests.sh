#!/usr/bin/env bash
# Runs every suite: the format check, the host unit tests (CTest), the browser tests
# (node --test with Chromium) and the host end-to-end tests (the real program under Xvfb).
# Each suite runs even when an earlier one failed; the exit code is non-zero if any failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-test}
export ORVEL_BUILD_DIR="$root/$build"
export ORVEL_TEST_PORT=${2:-8791}
cd "$root"
failed=()
# Each browser test file drives its own Chromium; more of them at once than half the cores
# only makes every page slower.
browser_jobs=$(( $(nproc) / 2 ))
[ "$browser_jobs" -ge 2 ] || browser_jobs=2

run_suite() {
  local name=$1
  shift
  echo "=== $name"
  if ! "$@"; then failed+=("$name"); fi
}

run_suite "format" scripts/check-format.sh
run_suite "host unit tests" ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
run_suite "browser tests" node --test --test-concurrency="$browser_jobs" tests/web/
if compgen -G "tests/host/*.test.js" >/dev/null; then
  run_suite "host end-to-end tests" xvfb-run -a -s "-screen 0 1920x1080x24" \
    dbus-run-session -- node --test --test-concurrency=1 tests/host/
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all suites passed"
