#!/usr/bin/env bash
# Takes a screenshot of the player window playing a four-channel demo
# recording under a virtual X server: scripts/screenshot.sh [OUT.png] [SECONDS]
# (default docs/screenshot.png after 4 seconds of playback). Needs the build in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/docs/screenshot.png}
wait_s=${2:-4}
build=${KESTREL_BUILD:-$root/build}
work=$(mktemp -d)
trap 'kill "${player:-}" "${xvfb:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
demo="$work/DEMO.KSR"
"$build/src/kestrel" synth "$demo" --channels 4 --seconds 20 2>/dev/null
# A free display number.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 800x640x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display" XDG_CONFIG_HOME="$work/config" SDL_AUDIODRIVER=dummy
mkdir -p "$work/config/kestrel-player"
# Settings for the picture: sound at half volume, and the drawing path asked for (KESTREL_USE_DDRAW, default 1).
printf '[Kestrel Player]\nVolume=32768\nUse DDraw=%s\n' "${KESTREL_USE_DDRAW:-1}" >"$work/config/kestrel-player/kestrel-player.ini"
"$build/src/kestrel-player" "$demo" ${KESTREL_PLAYER_ARGS:-} &
player=$!
sleep "$wait_s"
# The 645 x 550 window is centred on the 800 x 640 screen.
import -window root -crop 645x550+77+45 +repage "$out"
echo "$out"
