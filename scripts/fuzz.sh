#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in a tree of their own and runs each for a bounded
# time from the committed seed corpus fuzz/corpus/<target>/. Fails on any
# finding (the input that caused it is kept in BUILD_DIR/artifacts/).
#   scripts/fuzz.sh [BUILD_DIR]          (default build-fuzz)
#   KESTREL_FUZZ_SECONDS=N               seconds per target (default 50)
#   KESTREL_FUZZ_TARGETS="a b"           a subset of the targets
#   KESTREL_FUZZ_BUILD_ONLY=1            configure and build, do not run
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-fuzz}
seconds=${KESTREL_FUZZ_SECONDS:-50}
targets=${KESTREL_FUZZ_TARGETS:-"reader decoder stream_parser login_reply ddns_reply time_text settings"}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

cc=$(command -v clang-14 || command -v clang || true)
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cc" ] || [ -z "$cxx" ]; then
  echo "fuzz: clang is not installed (scripts/packages.txt lists clang-14 and libclang-rt-14-dev)" >&2
  exit 1
fi

# -O1 keeps the code's own checks (no NDEBUG) and runs fast enough to explore.
CC=$cc CXX=$cxx cmake -S "$root" -B "$dir" -G Ninja -DKESTREL_FUZZ=ON -DKESTREL_GUI=OFF -DKESTREL_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null
cmake --build "$dir" --parallel "$jobs" --target fuzzers
[ "${KESTREL_FUZZ_BUILD_ONLY:-}" = "1" ] && exit 0

# Longest input per target: a few blocks for the reader, a large frame or
# stretch of stream for the decoder and the parser, a few replies for the rest.
max_len() {
  case $1 in
    reader) echo 16400 ;;
    decoder | stream_parser) echo 16384 ;;
    settings) echo 4096 ;;
    *) echo 256 ;;
  esac
}

artifacts=$dir/artifacts
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One run per target, as many at a time as there are processors (each is one
# thread), so the wall time is bounded by the seconds per target, not their sum.
run_target() {
  local t=$1 seeds=$root/fuzz/corpus/$1 log=$dir/fuzz-$1.log status=0 runs
  # New inputs go to a scratch folder; the committed seeds are only read.
  mkdir -p "$work/$t"
  "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
    -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$work/$t" "$seeds" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "$t: FINDING after ${runs:-?} executions (exit $status, see $log and $artifacts)" >"$work/$t.result"
  else
    echo "$t: ${runs:-?} executions, no finding" >"$work/$t.result"
  fi
}

for t in $targets; do
  if [ ! -d "$root/fuzz/corpus/$t" ]; then
    echo "fuzz: no seed corpus $root/fuzz/corpus/$t (scripts/fuzz-corpus.sh makes it)" >&2
    exit 1
  fi
done
echo "== fuzz: ${seconds} s per target, $jobs at a time: $targets =="
running=0
for t in $targets; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait
failed=()
echo "== fuzz summary =="
for t in $targets; do
  line=$(cat "$work/$t.result" 2>/dev/null || echo "$t: did not report (see $dir/fuzz-$t.log)")
  echo "  $line"
  case $line in *": "*" executions, no finding") ;; *) failed+=("$t") ;; esac
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi
