#!/usr/bin/env bash
# Builds and runs every test: a normal build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded parts under
# ThreadSanitizer, and last a bounded run of every fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
jobs=$(nproc)
# Many tests wait on sockets, timers and real-time playback, so twice as many run
# side by side as there are processors (the thread-sanitized ones, CPU-bound, one each).
test_jobs=$((jobs * 2))
# Each stage is headed with the time spent so far, to see where a slow run goes.
stage() { echo "== $1 (at ${SECONDS} s) =="; }

stage "build (release)"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_WERROR=$werror
stage "tests (release)"
ctest --test-dir "$root/build" --output-on-failure --parallel "$test_jobs" --timeout 600

stage "build (address + undefined sanitizers)"
# Debug keeps the code's own checks; -O1 runs the sanitized suite about a third faster than -O0.
"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g" \
  -DKESTREL_WERROR=$werror -DKESTREL_GUI=OFF -DKESTREL_BENCH=OFF
stage "tests (address + undefined sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure --parallel "$test_jobs" --timeout 900

stage "build (thread sanitizer: the threaded parts)"
tsan_targets=(test_sync test_audio test_recording test_engine test_net test_hostile test_export test_present)
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_TSAN=ON \
  -DKESTREL_WERROR=$werror -DKESTREL_GUI=OFF -DKESTREL_BENCH=OFF >/dev/null
cmake --build "$root/build-tsan" --parallel "$jobs" --target "${tsan_targets[@]}"
stage "tests (thread sanitizer)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$root/build-tsan" --output-on-failure --parallel "$jobs" --timeout 900 \
  -L '^(sync|audio|recording|engine|net|export|present)$'

stage "fuzz (address + undefined sanitizers, bounded time per target)"
"$root/scripts/fuzz.sh" "$root/build-fuzz"
stage "all done"
