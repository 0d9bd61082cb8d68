#!/usr/bin/env bash
# Reverse play against forward play, both at x8 without sound, on four
# channels: the processor time (user + system) of `kestrel play --reverse`
# over that of the forward play, and the difference of their peak memory.
#
#   bench/reverse_compare.sh [BUILD_DIR]      (default: build)
#
# SECONDS_LONG, the length of the recording (default 120); RUNS, runs of each
# play (default 3; the one with the least processor time counts).
set -euo pipefail
BUILD=${1:-build}
SECONDS_LONG=${SECONDS_LONG:-120}
RUNS=${RUNS:-3}
KESTREL="$BUILD/src/kestrel"
[ -x "$KESTREL" ] || { echo "no kestrel command at $KESTREL" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rec="$work/four.KSR"
"$KESTREL" synth "$rec" --channels 4 --seconds "$SECONDS_LONG" --no-audio >/dev/null

# Prints "CPU_SECONDS PEAK_KIB" of the best of RUNS runs of a play.
measure() {
    local best_cpu="" best_rss=""
    for _ in $(seq "$RUNS"); do
        /usr/bin/time -v -o "$work/time.txt" "$KESTREL" play "$rec" --speed 8 --no-audio "$@" >/dev/null 2>&1
        local user sys rss cpu
        user=$(awk -F': ' '/User time/ {print $2}' "$work/time.txt")
        sys=$(awk -F': ' '/System time/ {print $2}' "$work/time.txt")
        rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
        cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')
        if [ -z "$best_cpu" ] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then
            best_cpu=$cpu
            best_rss=$rss
        fi
    done
    echo "$best_cpu $best_rss"
}

read -r fwd_cpu fwd_rss < <(measure)
read -r rev_cpu rev_rss < <(measure --reverse)
ratio=$(awk -v r="$rev_cpu" -v f="$fwd_cpu" 'BEGIN { if (f > 0) printf "%.2f", r / f; else print "n/a" }')
extra=$(awk -v r="$rev_rss" -v f="$fwd_rss" 'BEGIN { printf "%.1f", (r - f) / 1024 }')
echo "reverse against forward play, 4 channels, ${SECONDS_LONG} s at x8, no sound:"
printf '  forward: %s s processor time, peak %s KiB\n' "$fwd_cpu" "$fwd_rss"
printf '  reverse: %s s processor time, peak %s KiB\n' "$rev_cpu" "$rev_rss"
printf '  processor time ratio (reverse / forward): %s; peak memory difference: %s MiB\n' "$ratio" "$extra"
