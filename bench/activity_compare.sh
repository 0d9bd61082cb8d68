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
# BUILD_DIR defaults to build, SECONDS (of the detailed recording) to 120, CHANNELS
# to 4; the still one is STILL_SECONDS (default 600) written once and repeated
# STILL_COPIES times (default 6: an hour). Each command runs
# RUNS times (default 3) with the recording in the page cache; the best counts.
# Goals: search / decode at most 0.6 on the detailed recording, and decode /
# search at least 20 on the still one.
set -euo pipefail

BUILD=${1:-build}
SECONDS_=${2:-120}
STILL_SECONDS=${STILL_SECONDS:-600}
STILL_COPIES=${STILL_COPIES:-6}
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
"$BENCH" --write-still "$work/still-part.KSR" "$STILL_SECONDS" "$CHANNELS"
# Blocks stand alone, so copies one after the other are a valid (longer) recording.
for _ in $(seq "$STILL_COPIES"); do cat "$work/still-part.KSR"; done >"$work/still.KSR"
rm "$work/still-part.KSR"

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

# The start-up of the command itself (loading its libraries), taken off every time.
t_start=$(best "$KESTREL" activity --help)
echo "start-up of the command: $t_start s (taken off the times below)"
for name in detailed still; do
    rec="$work/$name.KSR"
    secs=$SECONDS_
    [ "$name" = still ] && secs=$((STILL_SECONDS * STILL_COPIES))
    cat "$rec" >/dev/null
    t_decode=$(best "$KESTREL" frames "$rec" --channel 1 --yuv /dev/null)
    t_whole=$(best "$KESTREL" activity "$rec" --channel 1)
    t_region=$(best "$KESTREL" activity "$rec" --channel 1 --region 300,60,100,100)
    awk -v n="$name" -v s="$(stat -c %s "$rec")" -v d="$t_decode" -v w="$t_whole" -v r="$t_region" \
        -v secs="$secs" -v ch="$CHANNELS" -v u="$t_start" 'BEGIN {
        d -= u; w -= u; r -= u
        if (w < 0.0005) w = 0.0005
        if (r < 0.0005) r = 0.0005
        printf "%s: %.0f MiB, %d channels, %d s\n", n, s / 1048576, ch, secs
        printf "  frames --channel 1 --yuv /dev/null: %.3f s\n", d
        printf "  activity, whole picture:           %.3f s  (search/decode %.3f, decode/search %.1f, %.0f x real time)\n", w, w / d, d / w, secs / w
        printf "  activity, 100 x 100 region:        %.3f s  (search/decode %.3f, decode/search %.1f, %.0f x real time)\n", r, r / d, d / r, secs / r
    }'
done
