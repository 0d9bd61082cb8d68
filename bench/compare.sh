#!/usr/bin/env bash
# Every speed and resource comparison of the program in one run, each ratio
# printed as the other program's time over ours (above 1 means we are faster):
#   (a) scanning: `kestrel info` against `cat FILE >/dev/null` (bench/scan_compare.sh)
#   (b) decoding: `kestrel frames` against ffmpeg -threads 1 on intra-only
#       MPEG-2 of the same pictures (bench/decode_compare.sh)
#   (c) export of four channels against ffmpeg -threads 1 encoding the same
#       pictures one file after another, per compressor, and MJPEG once more
#       on two cores (bench/export_compare.sh)
#   each on the simple synthetic pictures and, when `kestrel synth` offers
#   --detail, on detailed ones; then
#   (d) the start-up time of `kestrel --help`
#   (e) the CPU share of a paused `kestrel play --hold` and of playing four
#       channels at speed 1
#   (f) the peak memory of `kestrel record` against `kestrel serve`, and how
#       much the recorder's memory grows while it records
#   (g) reverse play of four channels at x8 without sound against forward play:
#       processor time ratio and peak memory difference (bench/reverse_compare.sh)
#   (h) step back on 16 channels, key frame every 60 frames: command to picture,
#       median and 95th percentile (build/bench/bench_stepback)
# and last a summary of all figures.
#
#   bench/compare.sh [BUILD_DIR]      (default: build)
#
# Environment: RECORD_SECONDS, the length of the recording run (default 600);
# CPU_SECONDS, the measuring window of each CPU share (default 20);
# EXPORT_SECONDS, the length of the exported recording (default 20);
# DECODE_SECONDS (default 60) and SCAN_MIB (default 512) for (a) and (b);
# TWO_CORES, the two processors of the two-core export (default 0,1), and
# BENCH_CPU, the one of the decoding comparison (default 0).
# A quick run: RECORD_SECONDS=30 CPU_SECONDS=5 EXPORT_SECONDS=10 DECODE_SECONDS=20 SCAN_MIB=256
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
kestrel="$build/src/kestrel"
[ -x "$kestrel" ] || { echo "no kestrel command in $build/src" >&2; exit 1; }
RECORD_SECONDS=${RECORD_SECONDS:-600}
CPU_SECONDS=${CPU_SECONDS:-20}
EXPORT_SECONDS=${EXPORT_SECONDS:-20}
DECODE_SECONDS=${DECODE_SECONDS:-60}
SCAN_MIB=${SCAN_MIB:-512}
TWO_CORES=${TWO_CORES:-0,1}

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

summary=()
note() { summary+=("$(printf '%-58s %s' "$1" "$2")"); }

# Picture sets: the simple synthetic pictures, and detailed ones where synth can make them.
sets=("simple|")
if "$kestrel" synth --help 2>&1 | grep -q -- '--detail'; then
    sets+=("detailed|--detail high")
else
    echo "(kestrel synth has no --detail option: only the simple pictures are compared)"
fi

for set in "${sets[@]}"; do
    label=${set%%|*}
    options=${set#*|}
    echo "== (a) scan, $label pictures: kestrel info vs cat =="
    out=$(SYNTH_OPTIONS="$options" "$here/scan_compare.sh" "$build" "$SCAN_MIB")
    echo "$out"
    note "scan vs cat ($label)" "$(echo "$out" | sed -n 's/^ratio (info speed \/ cat speed): //p')"
    echo
    echo "== (b) decode, $label pictures: kestrel frames vs ffmpeg -threads 1 (MPEG-2 intra) =="
    out=$(SYNTH_OPTIONS="$options" "$here/decode_compare.sh" "$kestrel" "$DECODE_SECONDS")
    echo "$out"
    note "decode vs ffmpeg -threads 1 ($label)" "$(echo "$out" | sed -n 's/^ratio (.*): //p')"
    echo
    echo "== (c) export of four channels, $label pictures, vs ffmpeg -threads 1 =="
    out=$(CODECS="uncompressed mjpeg h264 ffv1" SYNTH_OPTIONS="$options" "$here/export_compare.sh" "$build" \
        "$EXPORT_SECONDS" 4)
    echo "$out"
    while read -r codec _ _ _ _ ratio; do
        note "export to $codec vs ffmpeg -threads 1 ($label)" "$ratio"
    done < <(echo "$out" | awk 'NR > 2 && NF == 6')
    if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then
        echo "-- the same on two cores (taskset -c $TWO_CORES), MJPEG --"
        out=$(CODECS=mjpeg SYNTH_OPTIONS="$options" taskset -c "$TWO_CORES" "$here/export_compare.sh" "$build" \
            "$EXPORT_SECONDS" 4)
        echo "$out"
        note "export to mjpeg on two cores vs ffmpeg -threads 1 ($label)" "$(echo "$out" | awk 'NR > 2 && NF == 6 { print $6 }')"
    fi
    echo
done

echo "== (d) start-up: kestrel --help =="
times=()
for _ in $(seq 21); do
    s=$(date +%s%N)
    "$kestrel" --help >/dev/null
    e=$(date +%s%N)
    times+=($(((e - s) / 1000)))
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
best=$(echo "$sorted" | head -1)
median=$(echo "$sorted" | sed -n 11p)
printf 'kestrel --help: best %.2f ms, median %.2f ms of 21 runs\n' "$(echo "$best / 1000" | bc -l)" \
    "$(echo "$median / 1000" | bc -l)"
note "start-up of kestrel --help, median (goal < 25 ms)" "$(printf '%.2f ms' "$(echo "$median / 1000" | bc -l)")"
echo

# CPU time in nanoseconds of every thread of a process.
cpu_ns() {
    local total=0 ns
    for f in /proc/"$1"/task/*/schedstat; do
        read -r ns _ 2>/dev/null <"$f" || continue
        total=$((total + ns))
    done
    echo "$total"
}
# CPU share in percent of one core of process $1 over $2 seconds, after $3 seconds of warming up.
cpu_share() {
    local pid=$1 window=$2 warm=$3
    sleep "$warm"
    local c0 t0 c1 t1
    c0=$(cpu_ns "$pid"); t0=$(date +%s%N)
    sleep "$window"
    c1=$(cpu_ns "$pid"); t1=$(date +%s%N)
    echo "($c1 - $c0) * 100 / ($t1 - $t0)" | bc -l
}

echo "== (e) CPU share of playback (one core = 100 %) =="
"$kestrel" synth "$work/short.KSR" --channels 4 --seconds 1 >/dev/null 2>&1
"$kestrel" synth "$work/play.KSR" --channels 4 --seconds $((CPU_SECONDS + 15)) >/dev/null 2>&1
export SDL_AUDIODRIVER=dummy
"$kestrel" play "$work/short.KSR" --hold --seconds $((CPU_SECONDS + 5)) >/dev/null &
pid=$!
pids+=("$pid")
paused=$(cpu_share "$pid" "$CPU_SECONDS" 3)
wait "$pid" || true
"$kestrel" play "$work/play.KSR" --seconds $((CPU_SECONDS + 5)) >/dev/null &
pid=$!
pids+=("$pid")
playing=$(cpu_share "$pid" "$CPU_SECONDS" 2)
wait "$pid" || true
printf 'paused (play --hold):             %.3f %%\n' "$paused"
printf 'playing four channels at speed 1: %.3f %%\n' "$playing"
note "CPU share of a paused play --hold (goal < 0.5 %)" "$(printf '%.3f %%' "$paused")"
note "CPU share of playing four channels at speed 1" "$(printf '%.3f %%' "$playing")"
echo

echo "== (f) memory: kestrel record for $RECORD_SECONDS s against kestrel serve =="
export KESTREL_PASSWORD=bench
"$kestrel" synth "$work/live.KSR" --channels 1 --seconds 60 >/dev/null 2>&1
"$kestrel" serve "$work/live.KSR" --port 0 >"$work/serve.out" 2>&1 &
serve=$!
pids+=("$serve")
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on [^:]*:\([0-9]*\).*/\1/p' "$work/serve.out")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "kestrel serve did not start: $(cat "$work/serve.out")" >&2; exit 1; }
"$kestrel" record --host 127.0.0.1 --port "$port" --out "$work/got.KSR" --seconds "$RECORD_SECONDS" \
    >"$work/record.out" 2>&1 &
record=$!
pids+=("$record")
kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" /proc/"$1"/status 2>/dev/null; }
record_peak=0
serve_peak=0
early=""
late=""
start=$(date +%s)
while kill -0 "$record" 2>/dev/null; do
    now=$(date +%s)
    rss=$(kib "$record" VmRSS)
    hwm=$(kib "$record" VmHWM)
    shwm=$(kib "$serve" VmHWM)
    [ -n "$hwm" ] && [ "$hwm" -gt "$record_peak" ] && record_peak=$hwm
    [ -n "$shwm" ] && [ "$shwm" -gt "$serve_peak" ] && serve_peak=$shwm
    # The recorder's resident size a tenth into the run and near its end.
    if [ -n "$rss" ]; then
        [ -z "$early" ] && [ $((now - start)) -ge $((RECORD_SECONDS / 10 + 1)) ] && early=$rss
        late=$rss
    fi
    sleep 1
done
wait "$record" || echo "kestrel record failed: $(cat "$work/record.out")" >&2
kill "$serve" 2>/dev/null || true
wait "$serve" 2>/dev/null || true
echo "record: $(tail -1 "$work/record.out")"
printf 'peak resident memory: record %d KiB, serve %d KiB (ratio record / serve %.2f)\n' "$record_peak" \
    "$serve_peak" "$(echo "$record_peak / ($serve_peak + (${serve_peak} == 0))" | bc -l)"
printf 'record resident memory: %s KiB at a tenth of the run, %s KiB near its end\n' "${early:-?}" "${late:-?}"
note "peak memory record / serve ($RECORD_SECONDS s)" \
    "$(printf '%d / %d KiB' "$record_peak" "$serve_peak")"
note "record memory growth over the run (goal: flat)" "$(printf '%s -> %s KiB' "${early:-?}" "${late:-?}")"
echo

echo "== (g) reverse play against forward play, four channels at x8, no sound =="
out=$("$here/reverse_compare.sh" "$build")
echo "$out"
note "reverse / forward play x8, processor time (goal <= 1.5)" \
    "$(echo "$out" | sed -n 's/.*ratio (reverse \/ forward): \([^;]*\);.*/\1/p')"
note "reverse minus forward play x8, peak memory (goal <= 64 MiB)" \
    "$(echo "$out" | sed -n 's/.*peak memory difference: //p')"
echo

echo "== (h) step back, 16 channels, key frame every 60 frames: command to picture =="
if [ -x "$build/bench/bench_stepback" ]; then
    # On two cores, as the goal is stated.
    out=$(taskset -c "$TWO_CORES" "$build/bench/bench_stepback" 2>/dev/null | grep BM_StepBackToPicture || true)
    echo "$out"
    note "step back to picture, median (goal < 30 ms)" "$(echo "$out" | sed -n 's/.*median_ms=\([^ ]*\).*/\1 ms/p')"
    note "step back to picture, 95th percentile (goal < 60 ms)" "$(echo "$out" | sed -n 's/.*p95_ms=\([^ ]*\).*/\1 ms/p')"
else
    echo "(no $build/bench/bench_stepback: built with the Google Benchmark targets)"
fi
echo

echo "== summary (ratios: their time / ours) =="
printf '%s\n' "${summary[@]}"
