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
  # openbox runs its start-up command once it has started whole: a window mapped while it still starts
  # can be lost and never shown.
  rm -f "$DESKTOP/openbox-ready"
  openbox --startup "touch '$DESKTOP/openbox-ready'" >"$DESKTOP/openbox.txt" 2>&1 &
  window_manager_pid=$!
  wait_until 300 "openbox did not take the screen" test -e "$DESKTOP/openbox-ready"
}

# start_windowed_installer ARGUMENTS...: the installer in its window on the screen, with the sandbox's
# prefix; its output goes to $WINDOWED_OUTPUT and its sound to SDL's disk device. INSTALLER_PID names it.
WINDOWED_OUTPUT="$SANDBOX/windowed.txt"
start_windowed_installer() {
  # Emptied before the start: the background run's redirection empties it only once that shell runs, and
  # a wait for what this run says must not read what an earlier one said.
  : >"$WINDOWED_OUTPUT"
  # The display stack SDL loads keeps process-wide state it never frees: no leak checks for a window run.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=disk \
    SDL_DISKAUDIOFILE="$DESKTOP/audio.raw" "$BIN/installer" "$@" >"$WINDOWED_OUTPUT" 2>&1 &
  INSTALLER_PID=$!
}

# What the windowed installer said last, for a failure's message.
installer_said() { printf '; the installer said:\n%s' "$(tail -n 30 "$WINDOWED_OUTPUT" 2>/dev/null)"; }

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

# --- Text, settled windows and the end of a run, by a person's keys ----------------------------------------
# type_into WINDOW TEXT: the text typed into the window's focused field.
type_into() { timeout 30 xdotool type --window "$1" --delay 20 "$2" 2>/dev/null || fail "xdotool could not type $2"; }
# other_window WINDOW: the installer's newest visible window other than WINDOW (empty when none).
other_window() { installer_windows | { grep -vx "$1" || true; } | tail -n 1; }
# wait_for_still WINDOW: until two pictures of the window a fifth of a second apart are the same (what
# it shows has been drawn and nothing moves), at most ten seconds.
window_still() {
  shoot_window "$1" "$DESKTOP/still-a.png" || return 1
  sleep 0.2
  shoot_window "$1" "$DESKTOP/still-b.png" || return 1
  [ "$(compare -metric AE "$DESKTOP/still-a.png" "$DESKTOP/still-b.png" null: 2>&1)" = "0" ]
}
wait_for_still() { wait_until 100 "the window $1 did not settle" window_still "$1"; }
# press_to_close WINDOW KEY: once the window has settled, the key that closes it (its default button);
# fails unless it is gone within twenty seconds.
press_to_close() {
  wait_for_still "$1"
  key_closing "$1" "$2"
  wait_for_window_gone "$1"
}
# key_until_exit WINDOW KEY: KEY pressed in the window (again while a page that is still loading misses
# it) until the installer ends, at most twenty times a second apart; its exit status in STATUS. The key
# goes up wherever the keyboard is (see key_closing), and a window already gone is no failure.
key_until_exit() {
  local tries
  for tries in $(seq 20); do
    installer_ended && break
    timeout 10 xdotool keydown --window "$1" "$2" 2>/dev/null || true
    timeout 10 xdotool keyup "$2" 2>/dev/null || true
    for _ in $(seq 10); do installer_ended && break; sleep 0.1; done
  done
  wait_for_exit 100
}
# until_dialog MAIN WHY COMMAND...: COMMAND (a click, a close) again every two seconds, at most ten times,
# until the installer shows a window over its main window MAIN; fails, saying WHY, when none comes. Once
# the window has settled its id is in DIALOG.
until_dialog() {
  local main=$1 why=$2 tries
  shift 2
  for tries in $(seq 10); do
    "$@"
    for _ in $(seq 20); do shows_other_window "$main" && break 2; sleep 0.1; done
  done
  shows_other_window "$main" || fail "$why$(installer_said)"
  DIALOG=$(other_window "$main")
  wait_for_still "$DIALOG"
}
# expect_stopped_automatic_install MAIN BEFORE WHAT: a stopped automatic install tells so in a box over
# its main window MAIN (within a minute), which OK closes; the run then ends with status 1, without the
# game folder, and the prefix is as describe_prefix told BEFORE. WHAT names the install in a failure.
shows_other_window() { [ -n "$(other_window "$1")" ]; }
expect_stopped_automatic_install() {
  wait_until 600 "no box told of the stopped install$(installer_said)" shows_other_window "$1"
  press_to_close "$(other_window "$1")" Return
  wait_for_exit 300
  [ "$STATUS" -eq 1 ] || fail "$3 ended with $STATUS, not 1$(installer_said)"
  [ ! -e "$GAME" ] || fail "$3 left the game folder"
  diff <(echo "$2") <(describe_prefix) || fail "$3 changed the prefix"
}
# start_traced_installer TRACE_OPTIONS... -- ARGUMENTS...: the installer in its window as
# start_windowed_installer starts it, under strace with the options (its trace in $DESKTOP/trace.txt):
# strace's fault injection (a delay, a signal) lets a test hold one step of the installer while the rest
# goes on. INSTALLER_PID names the installer, TRACER_PID the strace.
start_traced_installer() {
  local options=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
  [ "$#" -gt 0 ] && shift
  : >"$WINDOWED_OUTPUT"  # as start_windowed_installer empties it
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

# dark_pixels PICTURE WxH+X+Y: how many pixels of that part of the picture are darker than mid grey (the
# ink of dark words on a light window).
dark_pixels() {
  convert-im6.q16 "$1" -crop "$2" +repage -colorspace Gray -threshold 50% -format '%[fx:round(w*h*(1-mean))]' info:
}

# --- What the window shows, told from reference pictures; keys and clicks aimed at one window ---------

# page_shots NAME: the test's screenshots go to a fresh folder $SHOTS of the build ($WORK/NAME), kept
# after it for a look at what failed, with the last look at a window in it. MAIN_PAGE is the part of the
# main page (its installer version) that tells it from every other page.
page_shots() {
  SHOTS="$WORK/$1"
  rm -rf "$SHOTS"
  mkdir -p "$SHOTS"
  LOOK_FILE="$SHOTS/last-look.png"
  MAIN_PAGE="260x24+530+566"
}

# shoot_window WINDOW FILE: a screenshot of the window; false when none could be taken.
shoot_window() { timeout 10 import -window "$1" "$2" 2>/dev/null; }

# looks_like SHOT REFERENCE AREA: the part AREA (WxH+X+Y) of the two pictures agrees, colours within a
# tenth taken as the same, in all but a thousandth of its pixels.
looks_like() {
  local size=${3%%+*} differing
  differing=$(compare -metric AE -fuzz 10% "$1[$3]" "$2[$3]" null: 2>&1 | cut -d' ' -f1)
  [[ $differing =~ ^[0-9.e+]+$ ]] &&
    awk -v d="$differing" -v w="${size%x*}" -v h="${size#*x}" 'BEGIN { exit !(d + 0 <= w * h / 1000) }'
}

# wait_for_look WINDOW REFERENCE AREA WHY: until the window's part AREA looks like the reference's (at
# most twenty seconds); the last look stays in $LOOK_FILE (a file of the sandbox unless the test names one).
LOOK_FILE="$DESKTOP/look.png"
window_looks_like() { shoot_window "$1" "$LOOK_FILE" && looks_like "$LOOK_FILE" "$2" "$3"; }
wait_for_look() { wait_until 200 "$4 (the last look is $LOOK_FILE)" window_looks_like "$1" "$2" "$3"; }

# wait_for_new_window KNOWN: until the installer shows a window other than KNOWN, the same one for three
# looks a tenth of a second apart (a window shown and replaced at once is not taken), at most twenty
# seconds; its id in NEW_WINDOW.
wait_for_new_window() {
  steady_window=""
  steady_looks=0
  wait_until 200 "no new window of the installer came" other_window_steady installer_windows "$1"
  NEW_WINDOW=$steady_window
}
# wait_for_window_gone WINDOW: until the installer no longer shows the window (at most twenty seconds).
window_gone() { ! installer_windows | grep -qx "$1"; }
wait_for_window_gone() { wait_until 200 "the window $1 did not close" window_gone "$1"; }

# press_keys WINDOW [--repeat N] KEYS...: the keys pressed in the window, one after the other; false when
# xdotool could not press them. xdotool sends a key through the X server while the window has the
# keyboard and to the window alone otherwise, and it decides anew for the release: a key that hands the
# keyboard to another window (one that opens or closes a window) would go down on the server, have its
# release sent to the old window alone, and stay down on the server, eating that key the next time it is
# typed. So the keys are let go of once more wherever the keyboard is (the server drops the release of a
# key that is up).
press_keys() {
  local window=$1 pressed=0
  shift
  timeout 10 xdotool key --window "$window" "$@" 2>/dev/null || pressed=1
  [ "$1" != --repeat ] || shift 2
  timeout 10 xdotool keyup "$@" 2>/dev/null || true
  return "$pressed"
}
# key_in WINDOW KEYS...: press_keys, failing the test when xdotool could not press them.
# A key or click that closes its window may end it between the press and the release, whose event then
# meets no window: that is no failure.
key_in() {
  press_keys "$@" || ! window_exists "$1" || fail "xdotool could not press ${*:2} in $1$(installer_said)"
}
window_exists() { xwininfo -id "$1" >/dev/null 2>&1; }
# key_closing WINDOW KEY: a key that closes the window goes down in it and is let go of wherever the
# keyboard is then (a release aimed at a window that is gone is lost, and the key would stay down).
key_closing() {
  timeout 10 xdotool keydown --window "$1" "$2" || fail "xdotool could not press $2 in $1"
  timeout 10 xdotool keyup "$2" || true
}
# click_in WINDOW X Y: the pointer moved to X,Y of the window and its left button clicked there.
click_in() {
  timeout 10 xdotool mousemove --window "$1" "$2" "$3" click 1 2>/dev/null || ! window_exists "$1" ||
    fail "xdotool could not click in $1$(installer_said)"
}
# window_size WINDOW: its width and height, "W H".
window_size() {
  timeout 10 xdotool getwindowgeometry --shell "$1" | awk -F= '/^WIDTH/ {w = $2} /^HEIGHT/ {h = $2} END {print w, h}'
}

# window_property WINDOW NAME: the value of the window's property as xprop prints it after '= ' (atoms
# comma-separated), empty when it has none.
window_property() { xprop -id "$1" "$2" 2>/dev/null | sed -n 's/^[^=]* = //p'; }
# The decimal id of the window the window manager calls active, empty when none.
active_window() {
  local value
  value=$(xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | sed -n 's/.*window id # //p')
  [ -z "$value" ] || printf '%d\n' "$value"
}
# client_geometry WINDOW: "X Y WIDTH HEIGHT" of the window's client area on the screen.
client_geometry() {
  xwininfo -id "$1" 2>/dev/null |
    awk -F: '/Absolute upper-left X/ {x=$2} /Absolute upper-left Y/ {y=$2} /^ *Width/ {w=$2} /^ *Height/ {h=$2}
             END {print x+0, y+0, w+0, h+0}'
}
# centred_over WINDOW OWNER PIXELS: the window's centre lies within PIXELS of the owner's (client areas,
# so a frame the window manager adds counts as far as it shifts the client).
centred_over() {
  local window owner
  read -r -a window <<<"$(client_geometry "$1")"
  read -r -a owner <<<"$(client_geometry "$2")"
  local dx=$(((2 * window[0] + window[2]) - (2 * owner[0] + owner[2])))
  local dy=$(((2 * window[1] + window[3]) - (2 * owner[1] + owner[3])))
  [ "${dx#-}" -le $((2 * $3)) ] && [ "${dy#-}" -le $((2 * $3)) ]
}
# click_and_wait_for_restack WINDOW X Y: a left click at the point of the window (its client
# coordinates), returning once the window manager has restacked after it (it rewrites
# _NET_CLIENT_LIST_STACKING when it raises the clicked window), so what the click did can be read next.
click_and_wait_for_restack() {
  local spy="$DESKTOP/stacking-spy.txt" spy_pid
  : >"$spy"
  xprop -root -spy _NET_CLIENT_LIST_STACKING >"$spy" 2>/dev/null &
  spy_pid=$!
  wait_until 100 "the stacking could not be watched" test -s "$spy"
  timeout 10 xdotool mousemove --window "$1" "$2" "$3" click 1 2>/dev/null
  spy_lines_above() { [ "$(wc -l <"$spy")" -gt "$1" ]; }
  wait_until 50 "the window manager did not restack after a click on $1" spy_lines_above 1
  kill "$spy_pid" 2>/dev/null || true
  wait "$spy_pid" 2>/dev/null || true
}

# licence_to_folder_page WINDOW GOLDEN: on the demo's main page in WINDOW, Install opens the licence, which
# is read to its end (End) and agreed (Return); the folder page then shows, its title as in the page
# goldens' folder GOLDEN.
licence_to_folder_page() {
  key_in "$1" i
  wait_for_new_window "$1"
  key_in "$NEW_WINDOW" End
  key_closing "$NEW_WINDOW" Return
  wait_for_window_gone "$NEW_WINDOW"
  wait_for_look "$1" "$2/InstallerInfo.png" "400x50+60+80" "agreeing to the licence did not lead to the folder page"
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
    [ $((waited % 20)) -ne 0 ] || press_keys "$window" "$key" || true
    waited=$((waited + 1))
    [ "$waited" -le "$tries" ] || fail "$key in window $window did not lead on (waited $((tries / 10)) s)"
    sleep 0.1
  done
}
# areas_differ FIRST SECOND GEOMETRY: the two shots differ somewhere in the area WxH+X+Y.
areas_differ() { [ "$(compare -metric AE "$1[$3]" "$2[$3]" null: 2>&1 | cut -d' ' -f1)" != "0" ]; }

# window_icon_numbers WINDOW: the numbers of the window's _NET_WM_ICON, one a line: the first icon's width
# and height, then its pixels (straight ARGB) row by row; nothing when it gives the window manager none.
window_icon_numbers() {
  xprop -id "$1" -notype -f _NET_WM_ICON 32c _NET_WM_ICON 2>/dev/null | sed -n 's/^_NET_WM_ICON = //p' | tr -d ' ' |
    tr ',' '\n'
}
# window_icon_size WINDOW: the size ("32x32") of the window's first icon, empty when it has none.
window_icon_size() { window_icon_numbers "$1" | head -n 2 | paste -sd x; }
# window_icon_is WINDOW PICTURE: true when the window's first icon is the picture (a file, or an image of
# one such as "Icon.ico[1]", as ImageMagick reads it): of its size, every pixel of its alpha, and the
# colour of every opaque pixel (the others lose colour precision to premultiplied alpha on the way).
window_icon_is() {
  local size
  size=$(identify -format '%wx%h' "$2" 2>/dev/null) || return 1
  [ "$(window_icon_size "$1")" = "$size" ] || return 1
  paste <(window_icon_numbers "$1" | tail -n +3) \
    <(convert-im6.q16 "$2" -depth 8 rgba:- | od -An -v -tu1 -w4 | awk '{printf "%.0f\n", $4 * 16777216 + $1 * 65536 + $2 * 256 + $3}') |
    awk -v pixels="${size%x*}" '
      { alpha = int($1 / 16777216); want = int($2 / 16777216); count++
        if (alpha - want > 1 || want - alpha > 1 || (want == 255 && $1 != $2)) bad++ }
      END { exit !(count == pixels * pixels && bad == 0) }'
}
