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
# The strace a traced installer runs under (start_traced_installer); empty otherwise.
TRACER_PID=""

stop_desktop() {
  [ -z "$INSTALLER_PID" ] || kill -9 "$INSTALLER_PID" 2>/dev/null || true
  [ -z "$TRACER_PID" ] || kill -9 "$TRACER_PID" 2>/dev/null || true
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
  # A traced installer's status is its tracer's.
  wait "${TRACER_PID:-$INSTALLER_PID}" || STATUS=$?
  INSTALLER_PID=""
  TRACER_PID=""
}

# --- Keys, dialogs and pictures of the installer's windows ------------------------------------------------
# press WINDOW KEYS...: the keys typed into the window, in order.
press() { timeout 10 xdotool key --window "$1" "${@:2}" 2>/dev/null || fail "xdotool could not press ${*:2}"; }
# press_closing WINDOW KEY: a key that may close the window goes down in it and is let go of wherever the
# keyboard is then: a release aimed at a window that is gone is lost, and the key would stay down for
# the next window to read again (the next installer's window would take it as pressed). No failure when
# the window is gone already.
press_closing() {
  timeout 10 xdotool keydown --window "$1" "$2" 2>/dev/null || true
  timeout 10 xdotool keyup "$2" 2>/dev/null || true
}
# type_into WINDOW TEXT: the text typed into the window's focused field.
type_into() { timeout 30 xdotool type --window "$1" --delay 20 "$2" 2>/dev/null || fail "xdotool could not type $2"; }
# other_window WINDOW: the installer's newest visible window other than WINDOW (empty when none).
other_window() { installer_windows | { grep -vx "$1" || true; } | tail -n 1; }
# press_for_window WINDOW KEY: presses KEY in WINDOW until another window of the installer shows (a
# page that is still loading misses a key), at most ten times two seconds; the new window in DIALOG.
press_for_window() {
  local tries=0
  DIALOG=""
  until [ -n "$DIALOG" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 10 ] || fail "no window came after pressing $2"
    press "$1" "$2"
    for _ in $(seq 20); do
      DIALOG=$(other_window "$1")
      [ -z "$DIALOG" ] || break
      sleep 0.1
    done
  done
}
# wait_for_steady_window: until the installer's oldest visible window has been the same for half a
# second (a window shown and replaced at once is not taken); its id in WINDOW.
steady_window() {
  local shown
  shown=$(installer_windows | head -n 1)
  if [ -z "$shown" ] || [ "$shown" != "${WINDOW:-}" ]; then
    WINDOW=$shown
    steady=0
    return 1
  fi
  steady=$((steady + 1))
  [ "$steady" -ge 5 ]
}
wait_for_steady_window() {
  local steady=0
  WINDOW=""
  wait_until 300 "the installer showed no window that stayed" steady_window
}
# wait_for_still WINDOW: until two pictures of the window a fifth of a second apart are the same (what
# it shows has been drawn and nothing moves), at most ten seconds.
window_still() {
  timeout 10 import -window "$1" "$DESKTOP/still-a.png" 2>/dev/null || return 1
  sleep 0.2
  timeout 10 import -window "$1" "$DESKTOP/still-b.png" 2>/dev/null || return 1
  [ "$(compare -metric AE "$DESKTOP/still-a.png" "$DESKTOP/still-b.png" null: 2>&1)" = "0" ]
}
wait_for_still() { wait_until 100 "the window $1 did not settle" window_still "$1"; }
# window_gone WINDOW: the installer no longer shows the window.
window_gone() { ! installer_windows | grep -qx "$1"; }
# press_to_close WINDOW KEY: once the window has settled, the key that closes it (its default button);
# fails unless it is gone within twenty seconds.
press_to_close() {
  wait_for_still "$1"
  press_closing "$1" "$2"
  wait_until 200 "the window $1 stayed open after $2" window_gone "$1"
}
# key_until_exit WINDOW KEY: KEY pressed in the window (again while a page that is still loading misses
# it) until the installer ends, at most twenty times a second apart; its exit status in STATUS.
key_until_exit() {
  local tries
  for tries in $(seq 20); do
    installer_ended && break
    press_closing "$1" "$2"
    for _ in $(seq 10); do installer_ended && break; sleep 0.1; done
  done
  wait_for_exit 100
}
# start_traced_installer TRACE_OPTIONS... -- ARGUMENTS...: the installer in its window as
# start_windowed_installer starts it, under strace with the options (its trace in $DESKTOP/trace.txt):
# strace's fault injection (a delay, a signal) lets a test hold one step of the installer while the rest
# goes on. INSTALLER_PID names the installer, TRACER_PID the strace.
start_traced_installer() {
  local options=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
  [ "$#" -gt 0 ] && shift
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=disk \
    SDL_DISKAUDIOFILE="$DESKTOP/audio.raw" strace -f -o "$DESKTOP/trace.txt" "${options[@]}" \
    "$BIN/installer" "$@" >"$WINDOWED_OUTPUT" 2>&1 &
  TRACER_PID=$!
  INSTALLER_PID=""
  wait_until 200 "strace did not start the installer" traced_installer_started
}
traced_installer_started() {
  INSTALLER_PID=$(pgrep -P "$TRACER_PID" | head -n 1 || true)
  # Once strace's child has become the installer.
  [ -n "$INSTALLER_PID" ] && [ "$(cat "/proc/$INSTALLER_PID/comm" 2>/dev/null)" = installer ]
}
