#!/usr/bin/env bash
# Drawing against decoding: plays the four-channel demo for S seconds (default
# 20) on each drawing path under a virtual X server and compares the CPU time
# with `kestrel play` of the same file (which decodes the same pictures and
# draws nothing). Goal: at most 2x on the software path, 1.5x on the
# accelerated one.
#
#   bench/player_draw_compare.sh [BUILD_DIR] [SECONDS]       RUNS=N rounds (default 3)
#
# The player is `kestrel-player` when the build has it and KESTREL_DRAW_DRIVER
# is not set to bench_draw; otherwise bench/draw/bench_draw (the video widget
# fed by the engine, no other window parts).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
seconds=${2:-20}
kestrel=$build/src/kestrel
player=$build/src/kestrel-player
driver=$build/bench/bench_draw
work=$(mktemp -d)
xpid=
cleanup() {
    if [ -n "$xpid" ]; then kill "$xpid" 2>/dev/null || true; wait "$xpid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

demo=$work/demo.ksr
"$kestrel" synth "$demo" --channels 4 --seconds $((seconds + 10)) >/dev/null 2>&1

# The server picks a free display and writes its number to the pipe once it accepts connections.
# It is the process substitution itself (exec), so $! is this server and no other one on the machine.
exec 3< <(exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null)
xpid=$!
read -r display <&3
export DISPLAY=:$display SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb

xserver_ticks() {  # user+system clock ticks of the X server so far
    awk '{ print $14 + $15 }' "/proc/$xpid/stat"
}
tick=$(getconf CLK_TCK)

cpu_of() {  # cpu_of COMMAND...: user+system seconds of the command and its children
    local t
    t=$( { TIMEFORMAT='%U %S'; time "$@" >/dev/null 2>"$work/err"; } 2>&1 ) || true
    awk '{ printf "%.2f", $1 + $2 }' <<<"$t"
}

use_player=0
if [ -x "$player" ] && [ "${KESTREL_DRAW_DRIVER:-}" != "bench_draw" ]; then use_player=1; fi

measure_path() {  # measure_path PATH [RECORDING]: prints the CPU seconds of one drawing run
    local path=$1 cfg ddraw line
    if [ $use_player = 1 ]; then
        cfg=$work/config-$path
        mkdir -p "$cfg/kestrel-player"
        ddraw=0; [ "$path" = accelerated ] && ddraw=1
        printf '[Kestrel Player]\nUse DDraw=%s\n' "$ddraw" >"$cfg/kestrel-player/kestrel-player.ini"
        XDG_CONFIG_HOME=$cfg cpu_of timeout -s TERM "$seconds" "$player" ${2-"$demo"}  # an empty RECORDING: none
    else
        line=$(cd "$work" && "$driver" "$demo" --"$path" --seconds "$seconds")
        echo "bench_draw $path: $line" >&2
        sed -E 's/.*"cpu_ms":([0-9]+).*/\1/' <<<"$line" | awk '{ printf "%.2f", $1 / 1000 }'
    fi
}

# Runs take turns (decoding, software, accelerated) so that a busier spell of a shared machine
# weighs on all three; each ratio is against the decoding run of its own round, and the median
# of the rounds is the figure (RUNS rounds, default 3).
runs=${RUNS:-3}
name=kestrel-player; [ $use_player = 1 ] || name=bench_draw
declare -a soft accel idle
for ((round = 1; round <= runs; round++)); do
    base=$(cpu_of "$kestrel" play "$demo" --seconds "$seconds" --hold)
    x0=$(xserver_ticks)
    s=$(measure_path software)
    x1=$(xserver_ticks)
    a=$(measure_path accelerated)
    x2=$(xserver_ticks)
    # The window with no recording open: its start-up, timers and audio device, the floor under both paths.
    w=0
    if [ $use_player = 1 ]; then w=$(measure_path software ""); fi
    awk -v r="$round" -v b="$base" -v s="$s" -v a="$a" -v n="$name" -v t0="$x0" -v t1="$x1" -v t2="$x2" -v hz="$tick" \
        -v secs="$seconds" -v w="$w" 'BEGIN {
        printf "round %d: kestrel play (%d s) %.2f s CPU; %s software %.2f s (%.2f x), accelerated %.2f s (%.2f x); X server meanwhile %.2f / %.2f s (not counted)",
            r, secs, b, n, s, (b > 0 ? s / b : 0), a, (b > 0 ? a / b : 0), (t1 - t0) / hz, (t2 - t1) / hz
        if (w > 0) printf "; the window with no recording %.2f s (%.2f x)", w, (b > 0 ? w / b : 0)
        printf "\n" }'
    soft+=("$(awk -v b="$base" -v s="$s" 'BEGIN { printf "%.3f", (b > 0 ? s / b : 0) }')")
    accel+=("$(awk -v b="$base" -v a="$a" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
    idle+=("$(awk -v b="$base" -v w="$w" 'BEGIN { printf "%.3f", (b > 0 ? w / b : 0) }')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }'; }
for path in software accelerated; do
    if [ $path = software ]; then values=("${soft[@]}"); goal=2.0; else values=("${accel[@]}"); goal=1.5; fi
    m=$(median "${values[@]}")
    awk -v p="$path" -v m="$m" -v g="$goal" -v rg="$(range "${values[@]}")" -v n="$runs" \
        'BEGIN { printf "%s path: median ratio %.2f x over %d rounds (%s x) (goal <= %.1f x) %s\n", p, m, n, rg, g, (m <= g) ? "met" : "NOT met" }'
done
if [ $use_player = 1 ]; then
    awk -v m="$(median "${idle[@]}")" -v rg="$(range "${idle[@]}")" \
        'BEGIN { printf "the window with no recording: median %.2f x of decoding (%s x), what either path costs before it draws\n", m, rg }'
fi
