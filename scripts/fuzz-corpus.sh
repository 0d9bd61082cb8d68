#!/usr/bin/env bash
# Regenerates the committed seed corpus fuzz/corpus/<target>/ from `kestrel synth`
# recordings: scripts/fuzz-corpus.sh [RELEASE_BUILD_DIR] [FUZZ_BUILD_DIR]
# (the release tree gives the `kestrel` command, the fuzz tree the corpus tool).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
fuzzbuild=${2:-$root/build-fuzz}
jobs=$(nproc)

[ -x "$build/src/kestrel" ] || cmake --build "$build" --parallel "$jobs" --target kestrel
KESTREL_FUZZ_BUILD_ONLY=1 "$root/scripts/fuzz.sh" "$fuzzbuild"
cmake --build "$fuzzbuild" --parallel "$jobs" --target fuzz_corpus_tool >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Small pictures at the coarsest quantiser keep single frames under a few KiB.
"$build/src/kestrel" synth "$work/rook.KSR" --channels 2 --seconds 1 --quantiser 14 --key-interval 3 --fps 5
"$build/src/kestrel" synth "$work/wren.KSR" --channels 1 --seconds 1 --quantiser 14 --key-interval 3 --fps 5 \
  --format-index 0 --height 272
"$build/src/kestrel" synth "$work/lark.KSR" --channels 1 --seconds 1 --quantiser 14 --key-interval 3 --fps 5 \
  --format-index 2 --no-audio

rm -rf "$root/fuzz/corpus"
"$fuzzbuild/fuzz/fuzz_corpus_tool" "$root/fuzz/corpus" "$work/rook.KSR:6" "$work/wren.KSR:0" "$work/lark.KSR:2"
find "$root/fuzz/corpus" -type f -printf '%P %s\n' | sort
