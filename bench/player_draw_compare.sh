#!/usr/bin/env bash
# Drawing against decoding: plays the four-channel demo for S seconds (default
# 20) on each drawing path under a virtual X server and compares the CPU time
# with `kestrel play` of the same file (which decodes the same pictures and
# draws nothing). Goal: at most 2x on the software path, 1.5x on the
# accelerated one.
#
#   bench/player_draw_compare.sh [BUILD_DIR] [SECONDS]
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

base=$(cpu_of "$kestrel" play "$demo" --seconds "$seconds" --hold)
echo "kestrel play ($seconds s): ${base} s CPU"

use_player=0
if [ -x "$player" ] && [ "${KESTREL_DRAW_DRIVER:-}" != "bench_draw" ]; then use_player=1; fi
for path in software accelerated; do
    x0=$(xserver_ticks)
    if [ $use_player = 1 ]; then
        cfg=$work/config-$path
        mkdir -p "$cfg/kestrel-player"
        ddraw=0; [ $path = accelerated ] && ddraw=1
        printf '[Kestrel Player]\nUse DDraw=%s\n' "$ddraw" >"$cfg/kestrel-player/kestrel-player.ini"
        cpu=$(XDG_CONFIG_HOME=$cfg cpu_of timeout -s TERM "$seconds" "$player" "$demo")
        echo "kestrel-player, $path path: ${cpu} s CPU"
    else
        line=$(cd "$work" && "$driver" "$demo" --$path --seconds "$seconds")
        cpu=$(sed -E 's/.*"cpu_ms":([0-9]+).*/\1/' <<<"$line" | awk '{ printf "%.2f", $1 / 1000 }')
        echo "bench_draw, $path path: ${cpu} s CPU   $line"
    fi
    x1=$(xserver_ticks)
    awk -v t0="$x0" -v t1="$x1" -v hz="$tick" 'BEGIN { printf "  X server meanwhile: %.2f s CPU (not counted in the ratio)\n", (t1 - t0) / hz }'
    awk -v a="$cpu" -v b="$base" -v p="$path" 'BEGIN { goal = (p == "software") ? 2.0 : 1.5;
        r = (b > 0) ? a / b : 0; printf "  ratio %.2f x (goal <= %.1f x) %s\n", r, goal, (r <= goal) ? "met" : "NOT met" }'
done
