#!/bin/sh
# Export throughput of `kestrel export` against ffmpeg encoding the same
# pictures (read from the uncompressed export) with the same codec.
#
# usage: bench/export_compare.sh [BUILD_DIR] [SECONDS] [CHANNELS]
#   BUILD_DIR  build folder holding src/kestrel (default: build)
#   SECONDS    length of the synthetic recording (default 20)
#   CHANNELS   channels of the recording, all exported (default 4)
# Environment: CODECS, the compressors to time (default: all five, those the
# build has); SYNTH_OPTIONS, more options for `kestrel synth` (say, "--detail
# high"). The ratio is ffmpeg's time over ours: above 1 means we are faster.
set -eu

build=${1:-build}
seconds=${2:-20}
channels=${3:-4}
kestrel="$build/src/kestrel"
[ -x "$kestrel" ] || { echo "no kestrel command in $build/src" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 1; }
command -v ffprobe >/dev/null || { echo "ffprobe is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

list=1
i=2
while [ "$i" -le "$channels" ]; do list="$list,$i"; i=$((i + 1)); done

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }
frames() { ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$1"; }

# shellcheck disable=SC2086
"$kestrel" synth "$work/rec.KSR" --channels "$channels" --seconds "$seconds" ${SYNTH_OPTIONS:-} >/dev/null 2>&1
"$kestrel" export "$work/rec.KSR" "$work/raw.avi" --channels "$list" --no-audio >/dev/null 2>&1
total=0
for f in "$work"/raw-CH*.avi; do total=$((total + $(frames "$f"))); done
bytes=$(stat -c %s "$work/rec.KSR")
echo "recording: $channels channels, $seconds s, $total pictures of 640x448 exported, about $((bytes / total)) recording bytes per picture${SYNTH_OPTIONS:+ ($SYNTH_OPTIONS)}"
printf '%-13s %12s %12s %14s %14s %7s\n' codec "kestrel s" "ffmpeg s" "kestrel fps" "ffmpeg fps" ratio

for codec in ${CODECS:-uncompressed mjpeg ffv1 mpeg4 h264}; do
    case $codec in
        uncompressed) args="-c:v rawvideo -pix_fmt bgr24" ;;
        mjpeg) args="-c:v mjpeg -q:v 3 -pix_fmt yuvj420p" ;;
        ffv1) args="-c:v ffv1 -pix_fmt bgr0" ;;
        mpeg4) args="-c:v mpeg4 -q:v 3 -g 1 -bf 0" ;;
        h264) args="-c:v libx264 -preset veryfast -tune zerolatency -g 1" ;;
    esac
    if ! "$kestrel" export --help | grep -q "$codec"; then continue; fi
    start=$(now)
    "$kestrel" export "$work/rec.KSR" "$work/k.avi" --channels "$list" --no-audio --codec "$codec" >/dev/null 2>&1
    ours=$(elapsed "$start" "$(now)")
    start=$(now)
    for f in "$work"/raw-CH*.avi; do
        # shellcheck disable=SC2086
        ffmpeg -v error -threads 1 -i "$f" -threads 1 $args -an -f avi -y "$work/f.avi"
    done
    theirs=$(elapsed "$start" "$(now)")
    printf '%-13s %12.3f %12.3f %14.1f %14.1f %7.2f\n' "$codec" "$ours" "$theirs" \
        "$(echo "$total / $ours" | bc -l)" "$(echo "$total / $theirs" | bc -l)" "$(echo "$theirs / $ours" | bc -l)"
    rm -f "$work"/k-CH*.avi "$work/f.avi"
done
