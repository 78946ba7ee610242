#!/usr/bin/env bash
# The installer's window at rest, in a real window on a virtual screen (Xvfb, no window manager), as
# figures beside references (give the build's bin folder; the build places the demo's data there):
#   idle: the CPU the installer uses over IDLE_SECONDS (20) on the demo's main page once its fades have
#     ended, the pointer away, in % of one core (from /proc/PID/stat), beside a bare SDL2 window over
#     the same seconds (goal: under 1 %); with the presents the window backend counted meanwhile
#     (goal: none but the main page's glint, an animation, which is presented where it glides)
#   first picture: from the start to the first picture the window shows, the best of RUNS (3) runs,
#     beside ImageMagick's `display` of a screenshot of the same page (goal: at most 2x)
# BenchWindow is the stopwatch and the bare window. SDL_FRAMEBUFFER_ACCELERATION=1 in the environment
# shows the figures of SDL's OpenGL path.
set -euo pipefail
bin=$(cd "${1:?usage: $0 BIN_FOLDER}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
seconds=${IDLE_SECONDS:-20}
runs=${RUNS:-3}
for tool in Xvfb xdotool import display; do
  command -v "$tool" >/dev/null || { echo "window: no $tool here, left out"; exit 0; }
done
work=$(mktemp -d)
running=""
source "$here/../../Samples/VirtualScreen.sh"
# stop_running: ends the program BenchWindow started (not a child of this shell) and waits until it is gone.
stop_running() {
  [ -n "$running" ] || return 0
  kill "$running" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$running" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$running" 2>/dev/null || true
  running=""
}
trap 'stop_running; [ -z "${bare:-}" ] || kill "$bare" 2>/dev/null; stop_virtual_screen; rm -rf "$work"' EXIT
start_virtual_screen "$work" 1280x1024 || exit 1
export DISPLAY=$display SDL_VIDEODRIVER=x11
# Away from both windows (the installer's is centred, the bare one in the top-left corner).
xdotool mousemove 1279 1023

prefix="$work/prefix"
mkdir -p "$prefix/home" "$prefix/tmp" "$prefix/drive_c/Program Files"
installer=(env INSTALLER_PREFIX="$prefix" HOME="$prefix/home" XDG_DATA_HOME="$prefix/home/.local/share"
           XDG_CONFIG_HOME="$prefix/home/.config" TMPDIR="$prefix/tmp" INSTALLER_PRESENT_LOG="$work/presents.log"
           "$bin/installer")
# first_picture COMMAND...: its time to the first picture in $ms, its window in $window, its process in $running.
first_picture() { read -r ms window running < <("$bin/BenchWindow" first-picture "$@"); }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
percent() { awk -v t="$1" -v s="$seconds" -v h="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t * 100 / h / s }'; }
presents() { wc -l <"$work/presents.log"; }
# best COMMAND...: the fastest first picture of RUNS runs, in ms.
best() {
  local fastest=""
  for _ in $(seq "$runs"); do
    first_picture "$@"
    stop_running
    fastest=$(awk -v a="$ms" -v b="${fastest:-$ms}" 'BEGIN { print (a < b ? a : b) }')
  done
  echo "$fastest"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/BenchWindow" bare-window 200 150 &
bare=$!
first_picture "${installer[@]}"
# The main page's buttons have faded in by then.
sleep 3
import -window "$window" "$work/page.png"
threads=$(ls "/proc/$running/task" | wc -l)
installer_from=$(cpu_ticks "$running") bare_from=$(cpu_ticks "$bare") presents_from=$(presents)
sleep "$seconds"
installer_used=$(($(cpu_ticks "$running") - installer_from)) bare_used=$(($(cpu_ticks "$bare") - bare_from))
presented=$(($(presents) - presents_from))
stop_running
kill "$bare"
bare=""
echo "idle over $seconds s on the main page, the pointer away:"
printf "  installer          %6s %% of a core, %d threads, %d presents (%s a second)\n" "$(percent "$installer_used")" \
  "$threads" "$presented" "$(awk -v p="$presented" -v s="$seconds" 'BEGIN { printf "%.1f", p / s }')"
printf "  bare SDL2 window   %6s %% of a core\n" "$(percent "$bare_used")"

ours=$(best "${installer[@]}")
theirs=$(best display "$work/page.png")
echo "first picture (best of $runs):"
printf "  installer %.0f ms, display of its screenshot %.0f ms, ratio %.2f (goal: at most 2)\n" "$ours" "$theirs" \
  "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
