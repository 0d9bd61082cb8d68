#!/bin/sh
# The window's jump by time, click to picture (bench_jump_window, offscreen), on a
# 2 GiB 4-channel recording and on a 16-channel one, each opened with an empty
# index cache; median and 95th percentile of each.
#
#   bench/jump_window.sh BUILD_DIR WORK_DIR [JUMPS] [SHOT_DIR]
#
# WORK_DIR needs 3 GiB free; the files are removed at the end. The large recordings
# are one synthetic minute repeated with its block times moved on by a minute each time.
set -eu
build=${1:?build dir}
work=${2:?work dir}
jumps=${3:-100}
shots=${4:-}
kestrel="$build/src/kestrel"
mkdir -p "$work"
free=$(df -Pk "$work" | awk 'NR==2 {print $4}')
[ "$free" -gt $((3 * 1024 * 1024)) ] || { echo "jump_window.sh: $work needs 3 GiB free" >&2; exit 1; }
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work/minute4.KSR" "$work/minute16.KSR" "$work/big4.KSR" "$work/big16.KSR" "$work/cache"' EXIT
export TZ=UTC SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=offscreen

"$kestrel" synth "$work/minute4.KSR" --seconds 60 --channels 4 >/dev/null
"$kestrel" synth "$work/minute16.KSR" --seconds 60 --channels 16 >/dev/null

tile() {  # minute, out, MiB: copies of the minute, each dated a minute after the one before
    python3 - "$@" <<'PY'
import sys
src, dst, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
table = []
for i in range(256):
    r = i
    for _ in range(8):
        r = ((r << 1) ^ 0x07) if r & 0x80 else (r << 1)
    table.append(r & 0xFF)
def check(h):
    v = 0xFF
    for b in h[:7]:
        v = v ^ table[v ^ b]
    return (~v) & 0xFF
base = bytearray(open(src, 'rb').read())
blocks = len(base) // 4096
with open(dst, 'wb') as f:
    k = 0
    while k * len(base) < mib << 20:
        out = bytearray(base)
        for i in range(blocks):
            at = i * 4096
            s = int.from_bytes(out[at:at + 4], 'big') + 60 * k
            out[at:at + 4] = s.to_bytes(4, 'big')
            out[at + 7] = check(out[at:at + 7])
        f.write(out)
        k += 1
PY
}
tile "$work/minute4.KSR" "$work/big4.KSR" 2048
tile "$work/minute16.KSR" "$work/big16.KSR" 512

for f in big4 big16; do
    rm -rf "$work/cache"
    mkdir -p "$work/cache"
    echo "$f.KSR ($(du -m "$work/$f.KSR" | cut -f1) MiB):"
    XDG_CACHE_HOME="$work/cache" "$build/bench/bench_jump_window" "$work/$f.KSR" "$jumps" ${shots:+"$shots/$f"}
done
