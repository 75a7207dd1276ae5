#!/usr/bin/env bash
# Runs every suite: the format check, the host unit tests (CTest), the browser tests
# (node --test with Chromium) and the host end-to-end tests (the real program under Xvfb).
# The browser tests and the host end-to-end tests share nothing (the browser tests' backends
# take free ports, the program its own), so they run side by side; each one's output is shown
# whole once it has ended. Each suite runs even when another failed; the exit code is non-zero
# if any failed. Every suite's wall time and the total are printed at the end.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-test}
export ORVEL_BUILD_DIR="$root/$build"
export ORVEL_TEST_PORT=${2:-8791}
cd "$root"
cores=$(nproc)
# Each browser test file drives one Chromium; most of a test's time is the page waiting on
# the backend or a frame, so three files for every four cores keep the machine busy without
# making every page slower.
browser_jobs=$(( cores * 3 / 4 ))
[ "$browser_jobs" -ge 2 ] || browser_jobs=2

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
failed=()
timings=()
started_all=$(date +%s)

# run_suite NAME COMMAND...: runs the command with its output shown as it comes.
run_suite() {
  local name=$1 start=$(date +%s)
  shift
  echo "=== $name"
  if ! "$@" 2>&1 | tee "$logs/$name.log"; then failed+=("$name"); fi
  timings+=("$name: $(( $(date +%s) - start )) s")
}

# start_suite NAME COMMAND...: starts the command in the background, its output kept for
# finish_suite.
declare -A pids starts
start_suite() {
  local name=$1
  shift
  starts[$name]=$(date +%s)
  "$@" >"$logs/$name.log" 2>&1 &
  pids[$name]=$!
}

finish_suite() {
  local name=$1
  wait "${pids[$name]}"
  local status=$?
  echo "=== $name"
  cat "$logs/$name.log"
  [ "$status" -eq 0 ] || failed+=("$name")
  # The end is when the suite's process ended, not when its output was shown.
  timings+=("$name: $(( $(stat -c %Y "$logs/$name.log") - ${starts[$name]} )) s")
}

run_suite "format" scripts/check-format.sh
run_suite "host unit tests" ctest --test-dir "$build" --output-on-failure -j "$cores"
# The browser tests yield the processor to the end-to-end tests, whose program relays child
# output in real time and would otherwise starve among the browsers.
start_suite "browser tests" nice -n 10 node --test --test-concurrency="$browser_jobs" --test-reporter=tap tests/web/
if compgen -G "tests/host/*.test.js" >/dev/null; then
  start_suite "host end-to-end tests" xvfb-run -a -s "-screen 0 1920x1080x24" \
    dbus-run-session -- node --test --test-concurrency=1 --test-reporter=tap tests/host/
  finish_suite "host end-to-end tests"
fi
finish_suite "browser tests"

# The counts of every suite, from the runners' own closing lines.
passed=0
failing=0
for log in "$logs"/*.log; do
  p=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$log" | tail -1)
  f=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$log" | tail -1)
  if [ -z "$p" ]; then
    p=$(sed -n 's/^.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\2 \1/p' "$log" | tail -1)
    [ -z "$p" ] || { f=${p#* }; p=$(( ${p% *} - f )); }
  fi
  passed=$(( passed + ${p:-0} ))
  failing=$(( failing + ${f:-0} ))
done

echo "=== wall time"
printf '%s\n' "${timings[@]}"
echo "all suites: $(( $(date +%s) - started_all )) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
fi
echo "total: $passed passed, $failing failed"
[ ${#failed[@]} -eq 0 ]
