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
# The demo files of the workspace window for alice and her tenant's shared space.
curl -sf -X POST -H 'Content-Type: application/json' -d '{"username":"alice"}' "http://127.0.0.1:$port/__test/workspace/fixtures" >/dev/null || true
# Two pictures of her own for the wallpaper grids (the settings window's appearance tab).
node --input-type=module -e "
  import { makePng } from '$root/backend/seed/conversations.js';
  const pictures = { '晨光.png': [236, 170, 110], 'deep-sea.png': [40, 96, 150] };
  for (const [name, colour] of Object.entries(pictures)) {
    await fetch('http://127.0.0.1:$port/__test/workspace/put', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: 'alice', path: '.wallpaper/' + name, base64: makePng(1600, 1000, colour).toString('base64') }),
    });
  }
" || true
"$root/$build/orvel-desktop"
