#!/usr/bin/env bash
# Draws the skin's artwork again into resources/skin (1x and 2x PNG files),
# and the desktop's application icon into resources/icons, with the generator
# built in BUILD_DIR (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target kestrel-skin-art
rm -f "$root"/resources/skin/*.png
"$build/resources/kestrel-skin-art" "$root/resources/skin"
ls "$root"/resources/skin/*.png | wc -l | xargs echo "pictures:"
rm -rf "$root"/resources/icons
"$build/resources/kestrel-skin-art" --icons "$root/resources/icons"
find "$root"/resources/icons -type f | wc -l | xargs echo "icons:"
