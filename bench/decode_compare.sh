#!/usr/bin/env bash
# Compares the decoding speed of `kestrel frames` with ffmpeg's MPEG-2 decoder
# on one core, per picture, for the same pictures at about the same bytes per
# picture.
#
#   bench/decode_compare.sh [KESTREL] [SECONDS] [KEY_INTERVAL]
#
# KESTREL defaults to build/src/kestrel. A one-channel recording of SECONDS
# (default 60) is synthesised with KEY_INTERVAL (default 1: key frames only,
# like the intra-only MPEG-2 stream); our decoder's pictures are written as
# YUV, encoded by ffmpeg as intra-only MPEG-2 (-g 1) at the same bits per
# picture, and both are decoded to /dev/null several times. The start-up cost
# of each program (one picture) is subtracted before dividing by the count.
# SYNTH_OPTIONS adds options to `kestrel synth` (say, "--detail high").
# BENCH_CPU is the one core both decoders run on (default 0; pick a quiet one).
set -euo pipefail

KESTREL=${1:-build/src/kestrel}
SECONDS_=${2:-60}
KEY_INTERVAL=${3:-1}
RUNS=${RUNS:-5}
CPU=${BENCH_CPU:-0}
FPS=25

command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 1; }
[ -x "$KESTREL" ] || { echo "no kestrel command at $KESTREL" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

SYNTH=${SYNTH:-$KESTREL}
# shellcheck disable=SC2086
"$SYNTH" synth "$work/rec.ksr" --channels 1 --seconds "$SECONDS_" --no-audio --fps "$FPS" \
    --key-interval "$KEY_INTERVAL" ${SYNTH_OPTIONS:-} 2>/dev/null
"$KESTREL" frames "$work/rec.ksr" --channel 1 --yuv "$work/pics.yuv" 2>/dev/null

picture=$((640 * 224 * 3 / 2))
yuv_bytes=$(stat -c %s "$work/pics.yuv")
pictures=$((yuv_bytes / picture))
[ "$pictures" -gt 1 ] || { echo "no pictures decoded" >&2; exit 1; }
rec_bytes=$(stat -c %s "$work/rec.ksr")
# Bytes per picture of our frames (block headers and padding included, a little high).
per_picture=$((rec_bytes / pictures))
bitrate=$((per_picture * 8 * FPS))

ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 640x224 -r "$FPS" -i "$work/pics.yuv" \
    -c:v mpeg2video -g 1 -bf 0 -b:v "$bitrate" -minrate "$bitrate" -maxrate "$bitrate" -bufsize "$((bitrate / 4))" \
    -f mpeg2video "$work/pics.m2v"
m2v_bytes=$(stat -c %s "$work/pics.m2v")

# Best of RUNS wall-clock seconds of a command.
best() {
    local best_t=""
    for _ in $(seq "$RUNS"); do
        local s e t
        s=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        e=$(date +%s.%N)
        t=$(echo "$e - $s" | bc -l)
        if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc -l)" = 1 ]; then best_t=$t; fi
    done
    echo "$best_t"
}

ours_all=$(best taskset -c "$CPU" "$KESTREL" frames "$work/rec.ksr" --channel 1 --yuv /dev/null)
ours_one=$(best taskset -c "$CPU" "$KESTREL" frames "$work/rec.ksr" --channel 1 --yuv /dev/null --max 1)
ff_all=$(best taskset -c "$CPU" ffmpeg -threads 1 -i "$work/pics.m2v" -f rawvideo -y /dev/null)
ff_one=$(best taskset -c "$CPU" ffmpeg -threads 1 -i "$work/pics.m2v" -frames:v 1 -f rawvideo -y /dev/null)

ours_pp=$(echo "($ours_all - $ours_one) / ($pictures - 1) * 1000" | bc -l)
ff_pp=$(echo "($ff_all - $ff_one) / ($pictures - 1) * 1000" | bc -l)

printf 'pictures            %d (640x224, key interval %d)\n' "$pictures" "$KEY_INTERVAL"
printf 'bytes per picture   ours %d, mpeg-2 %d\n' "$per_picture" "$((m2v_bytes / pictures))"
printf 'kestrel frames      %.3f s total, %.3f ms per picture\n' "$ours_all" "$ours_pp"
printf 'ffmpeg -threads 1   %.3f s total, %.3f ms per picture\n' "$ff_all" "$ff_pp"
printf 'ratio (ffmpeg time / ours, above 1 means we are faster): %.2f\n' "$(echo "$ff_pp / $ours_pp" | bc -l)"
