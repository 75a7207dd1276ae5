#!/usr/bin/env bash
# Starts the stand-in backend with its demo data on loopback, then the program against it;
# stops the backend when the program exits.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
port=${2:-8790}
node "$root/backend/server.js" --port "$port" &
backend=$!
trap 'kill $backend 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.1
done
# The backend seeds the demo (alice's workspace files and wallpapers) itself; started from the
# command line it has no test controls.
"$root/$build/orvel-desktop"
