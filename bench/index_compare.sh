#!/usr/bin/env bash
# The time index against `cat`: `kestrel index FILE --rebuild` (one pass building
# the index) and `cat FILE >/dev/null` on a recording of at least MIB MiB in the
# page cache; then the load of a kept index of 4 million key frames (what a 2 TB
# disk gives) by `kestrel index`, its time and peak memory.
#
#   bench/index_compare.sh [BUILD_DIR] [MIB]
#
# BUILD_DIR defaults to build, MIB to 512. Each program runs RUNS times (default 5);
# the best time counts. The cache lives in a temporary folder. BEFORE=OTHER_BUILD_DIR
# times that build's command on the same files too (before and after in one run).
set -euo pipefail

BUILD=${1:-build}
MIB=${2:-512}
RUNS=${RUNS:-5}
KESTREL="$BUILD/src/kestrel"
BENCH="$BUILD/bench/bench_index"
[ -x "$KESTREL" ] || { echo "no kestrel command at $KESTREL" >&2; exit 1; }
[ -x "$BENCH" ] || { echo "no $BENCH" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME="$work/cache"

seed="$work/seed.KSR"
"$KESTREL" synth "$seed" --channels 4 --seconds 60 >/dev/null
seed_bytes=$(( $(stat -c %s "$seed") / 4096 * 4096 ))
truncate -s "$seed_bytes" "$seed"
copies=$(( (MIB * 1048576 + seed_bytes - 1) / seed_bytes ))
rec="$work/big.KSR"
for _ in $(seq "$copies"); do cat "$seed"; done >"$rec"
size=$(stat -c %s "$rec")

best() {  # best wall time in seconds of RUNS runs of the command
    local best_t="" t0 t1 t
    for _ in $(seq "$RUNS"); do
        t0=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        t1=$(date +%s.%N)
        t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
        if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN { exit !(a < b) }'; then best_t=$t; fi
    done
    echo "$best_t"
}

cat "$rec" >/dev/null
cat "$rec" >/dev/null
t_cat=$(best cat "$rec")
t_index=$(best "$KESTREL" index "$rec" --rebuild --json)
t_start=$(best "$KESTREL" index --help)
if [ -n "${BEFORE:-}" ]; then
    t_before=$(best "$BEFORE/src/kestrel" index "$rec" --rebuild --json)
    awk -v s="$size" -v c="$t_cat" -v i="$t_before" 'BEGIN {
        printf "before (%s): index build %.3f s (%.0f MiB/s), ratio %.2f\n", ENVIRON["BEFORE"], i, s / 1048576 / i, c / i
    }'
fi
awk -v s="$size" -v c="$t_cat" -v i="$t_index" -v u="$t_start" 'BEGIN {
    printf "recording: %.0f MiB (kestrel synth, 4 channels, 60 s, repeated)\n", s / 1048576
    printf "cat:            %.3f s  (%.0f MiB/s)\n", c, s / 1048576 / c
    printf "index build:    %.3f s  (%.0f MiB/s), of which %.3f s start-up\n", i, s / 1048576 / i, u
    printf "ratio (index speed / cat speed): %.2f\n", c / i
}'

# A kept index of 4 Mi key frames for a small recording, loaded by the command.
small="$work/small.KSR"
"$KESTREL" synth "$small" --channels 4 --seconds 2 >/dev/null
"$BENCH" --large-entry "$small"
entry=$(du -b "$XDG_CACHE_HOME"/kestrel/*.kti | sort -n | tail -1 | cut -f1)
t_load=$(best "$KESTREL" index "$small" --json)
if [ -n "${BEFORE:-}" ]; then
    t_load_before=$(best "$BEFORE/src/kestrel" index "$small" --json)
    peak_before=$( { /usr/bin/time -f %M "$BEFORE/src/kestrel" index "$small" --json >/dev/null; } 2>&1 | tail -1)
    awk -v t="$t_load_before" -v p="$peak_before" 'BEGIN {
        printf "before: load and print %.3f s, peak memory %.1f MiB\n", t, p / 1024
    }'
fi
"$KESTREL" index "$small" --json | grep -q '"cached": true' || { echo "the large index was not loaded" >&2; exit 1; }
peak=$( { /usr/bin/time -f %M "$KESTREL" index "$small" --json >/dev/null; } 2>&1 | tail -1)
t_help=$(best "$KESTREL" --help)
awk -v e="$entry" -v t="$t_load" -v p="$peak" -v h="$t_help" 'BEGIN {
    printf "large index: 4194304 key frames, entry %.1f MiB\n", e / 1048576
    printf "load and print: %.3f s (start-up %.3f s), peak memory %.1f MiB\n", t, h, p / 1024
}'
