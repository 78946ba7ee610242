#!/usr/bin/env bash
# Sourced after EndToEnd.sh by the tests that meet the installer as a person does: a virtual screen with a
# window manager (openbox), so stacking, transients, focus and minimising behave as on a desktop, and the
# installer in its window there, driven with xdotool and read with xprop, wmctrl and screenshots.
# Every wait is for an event, with a bound.
source "$SAMPLES/VirtualScreen.sh"
need_tool Xvfb openbox xdotool xprop wmctrl import compare identify

DESKTOP="$SANDBOX/desktop"
window_manager_pid=""
INSTALLER_PID=""

stop_desktop() {
  [ -z "$INSTALLER_PID" ] || kill -9 "$INSTALLER_PID" 2>/dev/null || true
  [ -z "$window_manager_pid" ] || kill "$window_manager_pid" 2>/dev/null || true
  stop_virtual_screen
}
trap 'stop_desktop; chmod -R u+w "$SANDBOX" 2>/dev/null; rm -rf "$SANDBOX"' EXIT

# wait_until TENTHS WHY CONDITION...: tries CONDITION every tenth of a second until it holds; fails the
# test, saying WHY, after TENTHS tries.
wait_until() {
  local tries=$1 why=$2 waited=0
  shift 2
  until "$@"; do
    waited=$((waited + 1))
    [ "$waited" -le "$tries" ] || fail "$why (waited $((tries / 10)) s)"
    sleep 0.1
  done
}

# start_desktop [WxH]: the screen and its window manager; DISPLAY names the screen from then on.
start_desktop() {
  start_virtual_screen "$DESKTOP" "${1:-1024x768}" || fail "no virtual screen came up"
  export DISPLAY="$display"
  openbox >"$DESKTOP/openbox.txt" 2>&1 &
  window_manager_pid=$!
  wait_until 200 "openbox did not take the screen" window_manager_running
}
window_manager_running() { wmctrl -m 2>/dev/null | grep -q '^Name: '; }

# start_windowed_installer ARGUMENTS...: the installer in its window on the screen, with the sandbox's
# prefix; its output goes to $WINDOWED_OUTPUT and its sound to SDL's disk device. INSTALLER_PID names it.
WINDOWED_OUTPUT="$SANDBOX/windowed.txt"
start_windowed_installer() {
  # The display stack SDL loads keeps process-wide state it never frees: no leak checks for a window run.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=disk \
    SDL_DISKAUDIOFILE="$DESKTOP/audio.raw" "$BIN/installer" "$@" >"$WINDOWED_OUTPUT" 2>&1 &
  INSTALLER_PID=$!
}

# The installer's visible windows, one decimal id a line, oldest first.
installer_windows() { timeout 10 xdotool search --onlyvisible --pid "$INSTALLER_PID" 2>/dev/null || true; }
# wait_for_window_count N: until the installer shows N windows (at most twenty seconds).
window_count_is() { [ "$(installer_windows | grep -c .)" -eq "$1" ]; }
wait_for_window_count() { wait_until 200 "the installer did not show $1 window(s)" window_count_is "$1"; }

# The top-level windows from bottom to top as the window manager stacks them, one decimal id a line.
stacking_order() {
  xprop -root _NET_CLIENT_LIST_STACKING | sed 's/^[^#]*# //' | tr ',' '\n' | sed 's/ //g' |
    while read -r id; do [ -n "$id" ] && printf '%d\n' "$id"; done
}
# topmost_of IDS...: which of the windows stands highest.
topmost_of() { stacking_order | grep -xF -f <(printf '%s\n' "$@") | tail -n 1; }
# transient_owner WINDOW: the decimal id the window is a transient of, empty when it is none.
transient_owner() {
  local value
  value=$(xprop -id "$1" WM_TRANSIENT_FOR 2>/dev/null | sed -n 's/.*window id # //p')
  [ -z "$value" ] || printf '%d\n' "$value"
}

# wait_for_exit TENTHS: until the installer has ended (fails the test after TENTHS tenths of a second);
# its exit status in STATUS.
# (an ended child stays a zombie until waited for, and kill -0 still reaches a zombie)
installer_ended() { ! grep -qv '^[0-9]* (.*) Z' "/proc/$INSTALLER_PID/stat" 2>/dev/null; }
wait_for_exit() {
  wait_until "$1" "the installer did not end" installer_ended
  STATUS=0
  wait "$INSTALLER_PID" || STATUS=$?
  INSTALLER_PID=""
}

# window_titled TITLE: the installer's visible window of exactly that title, empty when none shows.
window_titled() {
  timeout 10 xdotool search --all --onlyvisible --pid "$INSTALLER_PID" --name "^$1\$" 2>/dev/null | tail -n 1 || true
}
# wait_for_window_titled TITLE: until the installer shows it (at most twenty seconds); its id in WINDOW.
window_titled_shows() { WINDOW=$(window_titled "$1"); [ -n "$WINDOW" ]; }
wait_for_window_titled() { wait_until 200 "no window \"$1\" showed" window_titled_shows "$1"; }
window_titled_gone() { [ -z "$(window_titled "$1")" ]; }
# press_until TENTHS KEY WINDOW CONDITION...: presses KEY in WINDOW, and again every two seconds, until
# CONDITION holds (a page that is still loading may miss a key); fails the test after TENTHS tenths.
press_until() {
  local tries=$1 key=$2 window=$3 waited=0
  shift 3
  until "$@"; do
    [ $((waited % 20)) -ne 0 ] || timeout 10 xdotool key --window "$window" "$key" 2>/dev/null || true
    waited=$((waited + 1))
    [ "$waited" -le "$tries" ] || fail "$key in window $window did not lead on (waited $((tries / 10)) s)"
    sleep 0.1
  done
}
# window_shot WINDOW FILE: what the window shows now, as a PNG.
window_shot() { timeout 10 import -window "$1" "$2" 2>/dev/null; }
# areas_differ FIRST SECOND GEOMETRY: the two shots differ somewhere in the area WxH+X+Y.
areas_differ() { [ "$(compare -metric AE "$1[$3]" "$2[$3]" null: 2>&1 | cut -d' ' -f1)" != "0" ]; }
