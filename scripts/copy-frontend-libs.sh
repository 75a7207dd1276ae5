#!/usr/bin/env bash
# Copies the front-end libraries the page loads from the installed npm packages into the
# front-end tree. The copies are build output (listed in .gitignore), never committed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
nm="$root/frontend/node_modules"
src="$root/frontend/src"
if [ ! -d "$nm/marked" ]; then
  echo "copy-frontend-libs: $nm is missing; run 'npm ci' in frontend/ first" >&2
  exit 1
fi
mkdir -p "$src/js" "$src/css" "$src/vendor/remixicon/fonts"
copy() { cmp -s "$1" "$2" 2>/dev/null || cp "$1" "$2"; }
copy "$nm/marked/lib/marked.umd.js" "$src/js/marked.min.js"
copy "$nm/dompurify/dist/purify.min.js" "$src/js/purify.min.js"
copy "$nm/@highlightjs/cdn-assets/highlight.min.js" "$src/js/highlight.min.js"
copy "$nm/@highlightjs/cdn-assets/styles/github.min.css" "$src/css/highlight-github.min.css"
copy "$nm/jszip/dist/jszip.min.js" "$src/js/jszip.min.js"
copy "$nm/docx-preview/dist/docx-preview.js" "$src/js/docx-preview.js"
for f in remixicon.css remixicon.eot remixicon.svg remixicon.ttf remixicon.woff remixicon.woff2; do
  copy "$nm/remixicon/fonts/$f" "$src/vendor/remixicon/fonts/$f"
done
# The PDF library and its worker, as classic-named module files: the host's file table serves
# .js with the script type, and the page imports the library only when a PDF is shown.
mkdir -p "$src/vendor/pdfjs"
copy "$nm/pdfjs-dist/build/pdf.min.mjs" "$src/vendor/pdfjs/pdf.min.js"
copy "$nm/pdfjs-dist/build/pdf.worker.min.mjs" "$src/vendor/pdfjs/pdf.worker.min.js"
# The character maps (Chinese, Japanese and Korean text in fonts a PDF names but does not carry)
# and the data of the standard fonts, which the library fetches when a document needs them.
for d in cmaps standard_fonts; do
  mkdir -p "$src/vendor/pdfjs/$d"
  for f in "$nm/pdfjs-dist/$d"/*; do copy "$f" "$src/vendor/pdfjs/$d/$(basename "$f")"; done
done
