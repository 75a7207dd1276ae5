# Sourced by the benchmarks that drive the test build against the stand-in backend.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# use_test_build BUILD_DIR PORT: the test build in BUILD_DIR (made with
# `make build-test TEST_PORT=<PORT>`), whose stand-in backend listens on PORT.
use_test_build() {
  export ORVEL_BUILD_DIR="$bench_root/$1"
  export ORVEL_TEST_PORT=$2
  cd "$bench_root"
}

# run_under_xvfb SCRIPT: runs a node script under a fresh Xvfb display and session bus.
run_under_xvfb() {
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- node "$1" \
    2> >(grep -v dbus-daemon >&2)
}
