#!/usr/bin/env bash
# Takes a screenshot of the player window playing a four-channel demo
# recording under a virtual X server: scripts/screenshot.sh [OUT.png] [SECONDS]
# (default docs/screenshot.png after 4 seconds of playback). Needs the build in build/.
# KESTREL_PLAYER_ARGS adds arguments (e.g. "/IP:127.0.0.1 /PORT:9" for the viewer);
# KESTREL_SHOT_CLICK="X Y" clicks that point of the window one second before the picture.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/docs/screenshot.png}
wait_s=${2:-4}
build=$(cd "${KESTREL_BUILD:-$root/build}" && pwd)
work=$(mktemp -d)
trap 'kill "${player:-}" "${xvfb:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
demo="$work/DEMO.KSR"
"$build/src/kestrel" synth "$demo" --channels 4 --seconds 20 2>/dev/null
# A virtual X server on a display number it picks itself.
Xvfb -displayfd 3 -screen 0 800x640x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 300); do [ -s "$work/display" ] && break; sleep 0.1; done
display=$(head -n1 "$work/display")
[ -n "$display" ] || { echo "screenshot.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display" XDG_CONFIG_HOME="$work/config" SDL_AUDIODRIVER=dummy
mkdir -p "$work/config/kestrel-player"
# Settings for the picture: sound at half volume, and the drawing path asked for (KESTREL_USE_DDRAW, default 1).
printf '[Kestrel Player]\nVolume=32768\nUse DDraw=%s\n' "${KESTREL_USE_DDRAW:-1}" >"$work/config/kestrel-player/kestrel-player.ini"
# Started in the recording's folder, so the title line shows its plain name.
(cd "$work" && exec "$build/src/kestrel-player" DEMO.KSR ${KESTREL_PLAYER_ARGS:-}) &
player=$!
if [ -n "${KESTREL_SHOT_CLICK:-}" ]; then
  sleep "$(awk "BEGIN { print ($wait_s > 1) ? $wait_s - 1 : 0 }")"
  read -r cx cy <<<"$KESTREL_SHOT_CLICK"
  xdotool mousemove --window "$(xdotool search --onlyvisible --name '^Kestrel Player$' | head -1)" "$cx" "$cy" click 1
  xdotool mousemove 790 630
  sleep 1
else
  sleep "$wait_s"
fi
# The window's place and size as the X server has them; the corners outside its rounded region
# become transparent.
eval "$(xdotool getwindowgeometry --shell "$(xdotool search --onlyvisible --name '^Kestrel Player$' | head -1)")"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$work/shot.png"
convert "$work/shot.png" -alpha set \( -size "${WIDTH}x${HEIGHT}" xc:none -fill white \
  -draw "roundrectangle 0,0 $((WIDTH - 1)),$((HEIGHT - 1)) 6,6" \) \
  -compose DstIn -composite "$out"
echo "$out"
