#!/usr/bin/env bash
# Draws the skin's artwork again into resources/skin (1x and 2x PNG files)
# with the generator built in BUILD_DIR (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target kestrel-skin-art
rm -f "$root"/resources/skin/*.png
"$build/resources/kestrel-skin-art" "$root/resources/skin"
ls "$root"/resources/skin/*.png | wc -l | xargs echo "pictures:"
