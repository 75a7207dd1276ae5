#!/usr/bin/env bash
# Fails when a C++ file of the host does not match .clang-format.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
files=$(git ls-files -co --exclude-standard -- 'host/*.cc' 'host/*.h' 'bench/*.cc' 'bench/*.h' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
[ -n "$files" ] || exit 0
# shellcheck disable=SC2086
clang-format --dry-run --Werror $files
