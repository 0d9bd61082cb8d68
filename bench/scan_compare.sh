#!/usr/bin/env bash
# Compares the speed of `kestrel info FILE` (a full forward scan with the
# frame-header parse of every video frame) with `cat FILE >/dev/null` on a
# recording of at least 512 MiB in the page cache, and prints the ratio.
#
#   bench/scan_compare.sh [BUILD_DIR] [MIB]
#
# BUILD_DIR defaults to build. The recording repeats a seed stream of blocks:
# a `kestrel synth` recording when that works, else the generated stream of
# bench_reader. Blocks stand alone, so a repeated stream is a valid recording.
# Each program runs RUNS times (default 5); the best time of each counts.
# SYNTH_OPTIONS adds options to `kestrel synth` (say, "--detail high").
set -euo pipefail

BUILD=${1:-build}
MIB=${2:-512}
RUNS=${RUNS:-5}
KESTREL="$BUILD/src/kestrel"
BENCH="$BUILD/bench/bench_reader"
[ -x "$KESTREL" ] || { echo "no kestrel command at $KESTREL" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seed="$work/seed.KSR"
# shellcheck disable=SC2086
if "$KESTREL" synth "$seed" --channels 4 --seconds 60 ${SYNTH_OPTIONS:-} >/dev/null 2>&1 && [ -s "$seed" ]; then
    origin="kestrel synth, 4 channels, 60 s${SYNTH_OPTIONS:+, $SYNTH_OPTIONS}"
elif [ -x "$BENCH" ] && "$BENCH" --write "$seed" 32; then
    origin="bench_reader's generated stream"
else
    echo "cannot make a seed recording (kestrel synth failed and $BENCH is missing)" >&2
    exit 1
fi
# Whole blocks only, so every copy starts on a block boundary.
seed_bytes=$(( $(stat -c %s "$seed") / 4096 * 4096 ))
truncate -s "$seed_bytes" "$seed"
want=$((MIB * 1048576))
copies=$(( (want + seed_bytes - 1) / seed_bytes ))
rec="$work/big.KSR"
for _ in $(seq "$copies"); do cat "$seed"; done >"$rec"
size=$(stat -c %s "$rec")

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

cat "$rec" >/dev/null  # into the page cache
cat "$rec" >/dev/null
t_cat=$(best cat "$rec")
t_info=$(best "$KESTREL" info "$rec")
# The start-up of the command itself (loading its libraries), without any scan.
t_start=$(best "$KESTREL" info --help)

awk -v s="$size" -v c="$t_cat" -v i="$t_info" -v u="$t_start" -v o="$origin" 'BEGIN {
    printf "recording: %.0f MiB (%s)\n", s / 1048576, o
    printf "cat:  %.3f s  (%.0f MiB/s)\n", c, s / 1048576 / c
    printf "info: %.3f s  (%.0f MiB/s), of which %.3f s start-up\n", i, s / 1048576 / i, u
    printf "ratio (info speed / cat speed): %.2f\n", c / i
    if (i > u) printf "ratio without the start-up:      %.2f\n", c / (i - u)
}'
