#!/bin/sh
# `kestrel evidence` against `kestrel export` of the same recording with the
# same compressor (a package should take at most 1.3 times as long: its
# hashes are made while the files are written), and `kestrel verify` of the
# package against `sha256sum` of its files (verify also decodes the master
# again to check the framemd5 lists).
#
# usage: bench/evidence_compare.sh [BUILD_DIR] [SECONDS] [CHANNELS] [CODEC]
#   defaults: build, 600 (ten minutes), 4, h264
# The ratios: evidence time over export time (at most 1.3 wanted), and
# sha256sum time over verify time (at least 0.8 wanted).
set -eu

build=${1:-build}
seconds=${2:-600}
channels=${3:-4}
codec=${4:-h264}
kestrel="$build/src/kestrel"
[ -x "$kestrel" ] || { echo "no kestrel command in $build/src" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }

"$kestrel" synth "$work/rec.KSR" --channels "$channels" --seconds "$seconds" >/dev/null
cat "$work/rec.KSR" >/dev/null  # both runs read it from the page cache

t0=$(now)
mkdir -p "$work/avi"
"$kestrel" export "$work/rec.KSR" "$work/avi/" --codec "$codec" -q >/dev/null
t1=$(now)
XDG_DATA_HOME="$work/share" "$kestrel" evidence "$work/rec.KSR" --out "$work/pkg" --codec "$codec" -q >/dev/null
t2=$(now)
export_s=$(elapsed "$t0" "$t1")
evidence_s=$(elapsed "$t1" "$t2")
echo "export   $codec ${seconds}s x $channels channels: ${export_s} s"
echo "evidence $codec ${seconds}s x $channels channels: ${evidence_s} s  (ratio $(echo "scale=2; $evidence_s / $export_s" | bc), at most 1.3 wanted)"

t3=$(now)
(cd "$work/pkg" && sha256sum -c --quiet manifest-sha256.txt && sha256sum -c --quiet tagmanifest-sha256.txt)
t4=$(now)
"$kestrel" verify "$work/pkg" >/dev/null
t5=$(now)
sum_s=$(elapsed "$t3" "$t4")
verify_s=$(elapsed "$t4" "$t5")
echo "sha256sum of the package: ${sum_s} s"
echo "kestrel verify:           ${verify_s} s  (speed $(echo "scale=2; $sum_s / $verify_s" | bc) x sha256sum, at least 0.8 wanted)"
