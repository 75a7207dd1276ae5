#!/usr/bin/env bash
# Build steps of the front-end tree that run before the host embeds it: the library copies
# from npm, then the generated files (all listed in .gitignore).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/copy-frontend-libs.sh"
node "$root/frontend/tools/build-ui-kit-bundle.mjs"
