#!/usr/bin/env bash
# Installs what building, running and testing need on a fresh Debian machine: the Debian
# packages (only those missing, so a second run is quick) and the npm packages from the lock
# files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

debs=(
  build-essential cmake pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  nlohmann-json3-dev libbrotli-dev brotli libcurl4-openssl-dev libssl-dev libsodium-dev minisign
  libnotify-dev libsecret-1-dev
  googletest libgtest-dev libgmock-dev
  xvfb xauth x11-utils dbus-x11 gnome-keyring libxtst-dev xdg-utils
  chromium
  nodejs
  # The page's Chinese labels and emoji: without these a fresh machine shows boxes.
  fonts-noto-cjk fonts-noto-color-emoji
  # The stand-in's spreadsheet-to-PDF conversion draws Chinese cells with this one.
  fonts-wqy-microhei
  # Writers of the real documents the preview tests make (PDF, DOCX, XLSX as other programs
  # write them); the tests run them with Debian's /usr/bin/python3.
  python3 python3-reportlab python3-docx python3-openpyxl ghostscript pandoc
)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

stamp() { echo "$1/node_modules/.orvel-lock-stamp"; }
for dir in "$root" "$root/frontend" "$root/host/mcp-servers"; do
  if ! cmp -s "$dir/package-lock.json" "$(stamp "$dir")" 2>/dev/null; then
    (cd "$dir" && npm ci --no-audit --no-fund)
    cp "$dir/package-lock.json" "$(stamp "$dir")"
  fi
done
"$root/scripts/build-frontend.sh"
