#!/usr/bin/env bash
# Builds Kestrel Player and starts it on the given recording, or on a
# demo recording synthesised on first use (and again after a build of a newer
# `kestrel`, so the demo shows what this build's synth writes).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
kestrel="$root/build/src/kestrel"
recording=${1:-}
if [ -z "$recording" ]; then
  recording="$root/build/demo/DEMO.KSR"
  if [ ! -f "$recording" ] || [ "$kestrel" -nt "$recording" ]; then
    mkdir -p "$(dirname "$recording")"
    "$kestrel" synth "$recording" --channels 4 --seconds 20
  fi
fi
if [ -x "$root/build/src/kestrel-player" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec "$root/build/src/kestrel-player" "$recording"
fi
"$kestrel" info "$recording"
exec "$kestrel" play "$recording"
