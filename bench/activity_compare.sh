#!/usr/bin/env bash
# Compares the activity search of one channel with decoding that channel
# (`kestrel frames --channel 1 --yuv /dev/null`) on two recordings, and prints
# the times and the ratios:
#   detailed: `kestrel synth --detail high` (texture that pans and sensor
#             noise: nearly every block of every delta frame is coded)
#   still:    a still camera scene with light sensor noise (bench_activity
#             --write-still): most rows of the delta frames code nothing
#
#   bench/activity_compare.sh [BUILD_DIR] [SECONDS] [CHANNELS]
#
# BUILD_DIR defaults to build, SECONDS to 120, CHANNELS to 4. Each command runs
# RUNS times (default 3) with the recording in the page cache; the best counts.
# Goals: search / decode at most 0.6 on the detailed recording, and decode /
# search at least 20 on the still one.
set -euo pipefail

BUILD=${1:-build}
SECONDS_=${2:-120}
CHANNELS=${3:-4}
RUNS=${RUNS:-3}
KESTREL="$BUILD/src/kestrel"
BENCH="$BUILD/bench/bench_activity"
[ -x "$KESTREL" ] || { echo "no kestrel command at $KESTREL" >&2; exit 1; }
[ -x "$BENCH" ] || { echo "no $BENCH (build the bench targets)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$KESTREL" synth "$work/detailed.KSR" --channels "$CHANNELS" --seconds "$SECONDS_" --no-audio --detail high \
    >/dev/null 2>&1
"$BENCH" --write-still "$work/still.KSR" "$SECONDS_" "$CHANNELS"

best() {  # best wall time in seconds of RUNS runs of the command
    local best_t=""
    for _ in $(seq "$RUNS"); do
        local t0 t1 t
        t0=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        t1=$(date +%s.%N)
        t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
        if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN { exit !(a < b) }'; then best_t=$t; fi
    done
    echo "$best_t"
}

for name in detailed still; do
    rec="$work/$name.KSR"
    cat "$rec" >/dev/null
    t_decode=$(best "$KESTREL" frames "$rec" --channel 1 --yuv /dev/null)
    t_whole=$(best "$KESTREL" activity "$rec" --channel 1)
    t_region=$(best "$KESTREL" activity "$rec" --channel 1 --region 300,60,100,100)
    awk -v n="$name" -v s="$(stat -c %s "$rec")" -v d="$t_decode" -v w="$t_whole" -v r="$t_region" \
        -v secs="$SECONDS_" -v ch="$CHANNELS" 'BEGIN {
        printf "%s: %.0f MiB, %d channels, %d s\n", n, s / 1048576, ch, secs
        printf "  frames --channel 1 --yuv /dev/null: %.3f s\n", d
        printf "  activity, whole picture:           %.3f s  (search/decode %.3f, decode/search %.1f, %.0f x real time)\n", w, w / d, d / w, secs / w
        printf "  activity, 100 x 100 region:        %.3f s  (search/decode %.3f, decode/search %.1f, %.0f x real time)\n", r, r / d, d / r, secs / r
    }'
done
