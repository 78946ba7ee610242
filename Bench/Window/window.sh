#!/usr/bin/env bash
# The installer's window at rest, in a real window on a virtual screen (Xvfb), as figures beside
# references and goals, in one run (give the build's bin folder; the build places the demo's data there):
#   first picture: from the start to the first picture the window shows, in RUNS (5) paired rounds of
#     the installer and then ImageMagick's `display` of a screenshot of the same page: the best of each
#     and their ratio, and the median of the rounds' ratios (goal: at most 2)
#   start-up split: in the round of the fastest first picture, the time to the window's mapping and, for
#     the installer, to its first present (the first line of INSTALLER_PRESENT_LOG), beside display's
#     mapping; what lies between the present and the first picture is the X server's showing it
#   main page: in the same rounds, the time to the main page (a page shown while the installer looks at
#     the system may come first), taken as the moment its version line at the bottom right is drawn as
#     in the screenshot, beside `display` of that screenshot
#   idle: the CPU the installer uses over IDLE_SECONDS (20), in % of one core (from /proc/PID/stat), with
#     its presents and its main thread's wake-ups: on the demo's main page once its fades have ended
#     (its glint glides now and then: an animated page) and on its options page (a still one), each
#     shown and minimised (minimising needs openbox, which manages the window from then on), beside a
#     bare SDL2 window over the same seconds; each as a ratio to the goal of 1 % of a core
# BenchWindow is the stopwatch and the bare window. SDL_FRAMEBUFFER_ACCELERATION=1 in the environment
# shows the figures of SDL's OpenGL path.
set -euo pipefail
bin=$(cd "${1:?usage: $0 BIN_FOLDER}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
seconds=${IDLE_SECONDS:-20}
runs=${RUNS:-5}
for tool in Xvfb xdotool import display convert; do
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
# first_picture COMMAND...: its time to the first picture in $first, its window in $window, its process in $running.
first_picture() { read -r first _ window running _ < <("$bin/BenchWindow" first-picture "$@"); }
# main_page COMMAND...: the same, and in $ms the time to the main page's version line (left, top, width,
# height) as cut from the screenshot into $work/main.rgb, in $mapped the time to the window's mapping
# and in $presented the time to the installer's first present (empty for a program that logs none).
version_line=(560 565 230 30)
main_page() {
  local start
  rm -f "$work/presents.log"
  read -r first ms window running mapped start < <("$bin/BenchWindow" shows "$work/main.rgb" "${version_line[@]}" "$@")
  presented=""
  [ -s "$work/presents.log" ] && presented=$(awk -v s="$start" 'NR == 1 { print $2 - s; exit }' "$work/presents.log")
  return 0
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
percent() { awk -v t="$1" -v s="$seconds" -v h="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t * 100 / h / s }'; }
presents() { wc -l <"$work/presents.log"; }
# rounds: RUNS paired rounds, in each the installer then `display` of its screenshot, one line a round in
# $work/rounds.txt (ms): the installer's first picture, main page, mapping and first present ("-": none
# logged), then display's first picture, main page and mapping.
rounds() {
  local ours
  : >"$work/rounds.txt"
  for _ in $(seq "$runs"); do
    main_page "${installer[@]}"
    stop_running
    ours="$first $ms $mapped ${presented:--}"
    main_page display "$work/page.png"
    stop_running
    echo "$ours $first $ms $mapped" >>"$work/rounds.txt"
  done
}
# figures OURS THEIRS: of the rounds' columns OURS and THEIRS, the best of each, the ratio of the bests
# and the median of the rounds' own ratios.
figures() {
  awk -v o="$1" -v t="$2" '{ ours[NR] = $o; theirs[NR] = $t; ratio[NR] = $o / $t }
    END {
      a = ours[1]; b = theirs[1]
      for (i = 2; i <= NR; i++) { if (ours[i] < a) a = ours[i]; if (theirs[i] < b) b = theirs[i] }
      for (i = 2; i <= NR; i++) for (j = i; j > 1 && ratio[j - 1] > ratio[j]; j--) { x = ratio[j]; ratio[j] = ratio[j - 1]; ratio[j - 1] = x }
      m = NR % 2 ? ratio[(NR + 1) / 2] : (ratio[NR / 2] + ratio[NR / 2 + 1]) / 2
      printf "%.0f %.0f %.2f %.2f\n", a, b, a / b, m
    }' "$work/rounds.txt"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# The first pictures come first, while no window manager wraps the windows in frames of its own.
"$bin/BenchWindow" bare-window 200 150 &
bare=$!
first_picture "${installer[@]}"
# The main page's buttons have faded in by then.
sleep 3
import -window "$window" "$work/page.png"
stop_running
convert "$work/page.png" -crop "${version_line[2]}x${version_line[3]}+${version_line[0]}+${version_line[1]}" +repage \
  -depth 8 "rgb:$work/main.rgb"
rounds

main_wake_ups() { awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$1/task/$1/status"; }
# idle WHAT: the installer's and the bare window's cost over the seconds, one line.
idle() {
  local installer_from bare_from presents_from wakes_from used bare_used presented wakes
  installer_from=$(cpu_ticks "$running") bare_from=$(cpu_ticks "$bare") presents_from=$(presents)
  wakes_from=$(main_wake_ups "$running")
  sleep "$seconds"
  used=$(($(cpu_ticks "$running") - installer_from)) bare_used=$(($(cpu_ticks "$bare") - bare_from))
  presented=$(($(presents) - presents_from)) wakes=$(($(main_wake_ups "$running") - wakes_from))
  printf "  %-26s %6s %% of a core (ratio to the goal %s), %5d presents, %5d wake-ups of the main thread; bare SDL2 window %s %%\n" \
    "$1" "$(percent "$used")" "$(awk -v t="$used" -v s="$seconds" -v h="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t * 100 / h / s }')" \
    "$presented" "$wakes" "$(percent "$bare_used")"
}
# minimised WHAT: the same with the window minimised, then shown again.
minimised() {
  [ -n "$wm" ] || { echo "  $1: no openbox here, left out"; return 0; }
  xdotool windowminimize "$window" 2>/dev/null || true
  sleep 1
  idle "$1"
  xdotool windowactivate "$window" 2>/dev/null || xdotool windowmap "$window" 2>/dev/null || true
  sleep 1
}

first_picture "${installer[@]}"
sleep 3
threads=$(ls "/proc/$running/task" | wc -l)
wm=""
if command -v openbox >/dev/null; then
  openbox >"$work/openbox.txt" 2>&1 &
  wm=$!
  # Once it has taken the screen it names itself on the root window.
  for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
  sleep 1
fi
xdotool mousemove 1279 1023
echo "idle over $seconds s, the pointer away ($threads threads):"
idle "main page, shown"
minimised "main page, minimised"
# Tab, Enter on the main page: the options (a still page).
xdotool key --window "$window" Tab 2>/dev/null || true
xdotool key --window "$window" Return 2>/dev/null || true
sleep 3
idle "options page, shown"
minimised "options page, minimised"
stop_running
kill "$bare"
bare=""
[ -z "$wm" ] || kill "$wm"

read -r ours theirs ratio median < <(figures 1 5)
echo "first picture ($runs paired rounds, the installer then display of its screenshot in each):"
printf "  best: installer %s ms, display %s ms, ratio %s; median of the rounds' ratios %s (goal: at most 2)\n" \
  "$ours" "$theirs" "$ratio" "$median"
read -r ours_first ours_mapped ours_present < <(sort -n -k1,1 "$work/rounds.txt" | awk 'NR == 1 { print $1, $3, $4 }')
theirs_mapped=$(sort -n -k5,5 "$work/rounds.txt" | awk 'NR == 1 { print $7 }')
printf "start-up split (the round of the fastest first picture):\n  installer: window mapped %.0f ms, first present %s ms, first picture %.0f ms; display (its fastest): window mapped %.0f ms\n" \
  "$ours_mapped" "$ours_present" "$ours_first" "$theirs_mapped"
read -r ours theirs ratio median < <(figures 2 6)
echo "main page (the same rounds):"
printf "  best: installer %s ms, display %s ms, ratio %s; median of the rounds' ratios %s (goal: at most 2)\n" \
  "$ours" "$theirs" "$ratio" "$median"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
