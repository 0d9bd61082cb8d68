#!/usr/bin/env bash
# Runs both speed comparisons of the core in one go and prints their ratios:
#   (a) decoding: `kestrel frames --yuv /dev/null` against ffmpeg -threads 1 on
#       an intra-only MPEG-2 stream of the same pictures (bench/decode_compare.sh)
#   (b) scanning: `kestrel info` against `cat FILE >/dev/null` on a recording of
#       at least 512 MiB in the page cache (bench/scan_compare.sh)
#
#   bench/compare.sh [BUILD_DIR]      (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
echo "== (a) decode: kestrel frames vs ffmpeg -threads 1 (MPEG-2 intra) =="
"$here/decode_compare.sh" "$build/src/kestrel"
echo
echo "== (b) scan: kestrel info vs cat =="
"$here/scan_compare.sh" "$build"
