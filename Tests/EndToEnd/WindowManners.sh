#!/usr/bin/env bash
# How the installer's window behaves on a desktop (a virtual screen with openbox), one case per argument:
#   titles      the main window titled in Korean, Greek and German (the demo data with its "InstallerTitle" text
#               changed): _NET_WM_NAME holds the title as UTF-8, WM_NAME holds it as Latin-1 STRING where
#               it can and as COMPOUND_TEXT where it cannot, and WM_CLASS is the short class of the product
#   busy-cursor the cursor over the page while the install commits its files (held there by strace): the
#               wait cursor, which goes once the install is done
#   keyboard    on the main page Tab, Enter opens the options (the focus starts on Install, not on the
#               caption's minimise button); once keys were used the hotkey letters are underlined; back on the
#               main page Enter presses its Install (the licence opens)
#   caption-tap a press and a release of the left button at the same instant on the page's caption (a
#               touchpad's tap): once the pointer moves away, the window is still where it was
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"
need_tool python3

DATA="$SANDBOX/data"
SOURCE="$SANDBOX/source"

# data_with_title TITLE: installer data in $DATA whose main window is titled TITLE.
data_with_title() {
  copy_demo_data "$DATA" "$SOURCE"
  python3 - "$SOURCE/InstallCD/ALL/PageLocalization.xml" "$1" <<'EOF'
import sys
path, title = sys.argv[1:]
lines = open(path, encoding="utf-8").read().split("\n")
changed = [i for i, line in enumerate(lines) if line.startswith("InstallerTitle ")]
if len(changed) != 1:
    sys.exit("no one line of the text InstallerTitle in " + path)
lines[changed[0]] = "InstallerTitle " + title
open(path, "w", encoding="utf-8").write("\n".join(lines))
EOF
  pack_demo_data "$DATA" "$SOURCE"
}

# The installer in its window, its main window in MAIN once it has settled.
start_main() {
  start_windowed_installer "$@"
  wait_for_new_window ""
  MAIN=$NEW_WINDOW
  wait_for_still "$MAIN"
}
stop_installer() {
  [ -z "$INSTALLER_PID" ] || kill -9 "$INSTALLER_PID" 2>/dev/null || true
  wait "$INSTALLER_PID" 2>/dev/null || true
  INSTALLER_PID=""
}

# The property as xprop prints it in a UTF-8 locale: "NAME(TYPE) = VALUE".
utf8_property() { LC_ALL=C.UTF-8 xprop -id "$1" "$2" 2>/dev/null; }

titles() {
  local title type line
  # Each title with the type WM_NAME must have: Latin-1 goes as STRING, other scripts as compound text.
  while IFS='|' read -r title type; do
    data_with_title "$title"
    start_main "--tomes=$DATA/"
    line=$(utf8_property "$MAIN" _NET_WM_NAME)
    [ "$line" = "_NET_WM_NAME(UTF8_STRING) = \"$title\"" ] || fail "the title \"$title\" is $line"
    line=$(utf8_property "$MAIN" WM_NAME)
    [ "$line" = "WM_NAME($type) = \"$title\"" ] || fail "the title \"$title\" is $line, not of $type"
    line=$(utf8_property "$MAIN" WM_CLASS)
    [ "$line" = 'WM_CLASS(STRING) = "installer", "Ashfall-Keep-Installer"' ] || fail "the window's class is $line"
    # What the window manager shows for it is the UTF-8 title too.
    wmctrl -l | grep -qF "$title" || fail "wmctrl does not list \"$title\": $(wmctrl -l)"
    stop_installer
    echo "ok: the title \"$title\""
  done <<'EOF'
애쉬폴 성채 설치|COMPOUND_TEXT
Εγκατάσταση του Άσφολ|COMPOUND_TEXT
Aschefall-Feste: Installation für Grünwald|STRING
EOF
}

# window_at WINDOW: "X Y" of the window's client area on the screen.
window_at() { client_geometry "$1" | cut -d' ' -f1,2; }
# wm_caught_up WINDOW: returns once openbox has handled what came before (a state it sets and takes back).
wm_caught_up() {
  local state
  for state in has lacks; do
    timeout 10 wmctrl -i -r "$1" -b toggle,above || fail "wmctrl could not reach $1"
    wait_until 100 "openbox did not handle a request" "window_state_$state" "$1" ABOVE
  done
}
window_state_has() { [[ $(window_property "$1" _NET_WM_STATE) == *_NET_WM_STATE_$2* ]]; }
window_state_lacks() { ! window_state_has "$@"; }

caption_tap() {
  start_main
  local before pointer
  before=$(window_at "$MAIN")
  # The caption is the page's strip along its top (the mask's drag area); press and release with nothing
  # between them, then the pointer goes on over the screen as a hand on a touchpad takes it.
  timeout 10 xdotool mousemove --window "$MAIN" 300 10 mousedown 1 mouseup 1 || fail "xdotool could not tap"
  for pointer in "500 500" "700 600" "200 650"; do
    # shellcheck disable=SC2086
    timeout 10 xdotool mousemove $pointer || fail "xdotool could not move the pointer"
  done
  wm_caught_up "$MAIN"
  at_start() { [ "$(window_at "$MAIN")" = "$before" ]; }
  wait_until 100 "the window follows the pointer after a tap on its caption: it was at $before, it is at $(window_at "$MAIN")" at_start
  # And it stays there when the pointer moves again.
  timeout 10 xdotool mousemove 100 100 mousemove 650 450 || fail "xdotool could not move the pointer"
  wm_caught_up "$MAIN"
  at_start || fail "the window moved with the pointer after a tap on its caption: from $before to $(window_at "$MAIN")"
  # A drag by the caption still moves it.
  timeout 10 xdotool mousemove --window "$MAIN" 300 10 mousedown 1 || fail "xdotool could not press"
  dragged() { timeout 10 xdotool mousemove_relative -- 40 30; ! at_start; }
  wait_until 100 "a drag by the caption does not move the window" dragged
  timeout 10 xdotool mouseup 1 || fail "xdotool could not release"
  stop_installer
  echo "ok: a tap on the caption leaves the window where it was; a drag moves it"
}

# wake_ups PID: how often the process's main thread went to sleep and was woken (it gave up the processor).
wake_ups() { awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$1/task/$1/status"; }
# thread_wake_ups PID: the same for each of its threads, "name: count" a line.
thread_wake_ups() {
  local task
  for task in /proc/"$1"/task/*; do
    printf '%s: %s\n' "$(cat "$task/comm")" "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status")"
  done
}
presents() { wc -l <"$PRESENTS"; }
PRESENTS="$SANDBOX/presents.txt"
# Over this many seconds a window at rest is watched; and the wake-ups of its main thread allowed meanwhile
# (a frame timer would wake it 625 times).
RestSeconds=10
RestWakeUps=40

at_rest() {
  INSTALLER_PRESENT_LOG="$PRESENTS" start_main
  timeout 10 xdotool windowminimize "$MAIN" || fail "xdotool could not minimise the window"
  wait_until 100 "the window was not minimised" window_state_has "$MAIN" HIDDEN
  # Once it knows it is not seen, it draws nothing more.
  local presented=-1
  presents_settled() { local now; now=$(presents); [ "$now" = "$presented" ] || { presented=$now; false; }; }
  wait_until 100 "the minimised window goes on presenting" presents_settled
  local wakes_from presents_from wakes presented_meanwhile
  wakes_from=$(wake_ups "$INSTALLER_PID") presents_from=$(presents)
  thread_wake_ups "$INSTALLER_PID" >"$SANDBOX/threads-before.txt"
  sleep "$RestSeconds"
  wakes=$(($(wake_ups "$INSTALLER_PID") - wakes_from)) presented_meanwhile=$(($(presents) - presents_from))
  thread_wake_ups "$INSTALLER_PID" >"$SANDBOX/threads-after.txt"
  echo "minimised for $RestSeconds s: $presented_meanwhile presents, $wakes wake-ups of the main thread; each thread's:"
  paste "$SANDBOX/threads-before.txt" "$SANDBOX/threads-after.txt"
  [ "$presented_meanwhile" -eq 0 ] || fail "the minimised window presented $presented_meanwhile times in $RestSeconds s"
  [ "$wakes" -le "$RestWakeUps" ] ||
    fail "the minimised window's main thread woke $wakes times in $RestSeconds s (at most $RestWakeUps)"
  # Shown again, it draws its page whole.
  timeout 10 xdotool windowactivate "$MAIN" 2>/dev/null || timeout 10 wmctrl -i -a "$MAIN" || fail "the window could not be restored"
  presented_since() { [ "$(presents)" -gt "$presents_from" ]; }
  wait_until 100 "the restored window did not draw" presented_since
  stop_installer
  echo "ok: a minimised window rests"
}

# The cursor the screen shows now ("SERIAL NAME SIZE CHECKSUM").
cursor_now() { "$BIN/CursorProbe" || fail "the cursor could not be read"; }
# The cursor's kind: its name, size and hot spot (an animated one changes its pixels, not these).
cursor_look() { cursor_now | cut -d' ' -f2,3; }
DEFAULT_GAME="$INSTALLER_PREFIX/drive_c/Program Files/Ashfall Keep"
# How long strace holds the commit's first move into the game folder.
HELD_COMMIT_MICROSECONDS=8000000

busy_cursor() {
  need_tool strace
  # The commit moves the staged game folder into place.
  start_traced_installer -e trace=renameat2 -P "$DEFAULT_GAME" \
    -e "inject=renameat2:delay_enter=$HELD_COMMIT_MICROSECONDS:when=1" --
  wait_for_new_window ""
  MAIN=$NEW_WINDOW
  wait_for_still "$MAIN"
  # The pointer rests on the page, away from its buttons.
  timeout 10 xdotool mousemove --window "$MAIN" 600 300 || fail "xdotool could not move the pointer"
  local page_cursor
  page_looks() { page_cursor=$(cursor_look); [[ $page_cursor != *" 0x0+"* ]]; }
  wait_until 100 "no cursor over the page" page_looks
  # Install, the licence read to its end and agreed to, Install again on the page after it.
  press_until 200 i "$MAIN" licence_shown
  local licence
  licence=$(other_window "$MAIN")
  wait_for_still "$licence"
  key_in "$licence" End
  press_to_close "$licence" Return
  timeout 10 xdotool mousemove --window "$MAIN" 600 300 || fail "xdotool could not move the pointer"
  local tries
  for tries in $(seq 30); do
    commit_held && break
    key_in "$MAIN" i
    for _ in $(seq 20); do commit_held && break 2; sleep 0.1; done
  done
  commit_held || fail "the install did not reach its commit$(installer_said)"
  local held_cursor
  # The wait cursor: neither the page's own nor the arrow (X names the arrow of its cursor theme).
  waits() { held_cursor=$(cursor_look); [ "$held_cursor" != "$page_cursor" ] && [[ $held_cursor != left_ptr* ]]; }
  wait_until 50 "the cursor over the page is no wait cursor while the install commits: $(cursor_look) (before: $page_cursor)" waits
  # Once the install is done the page takes input again, and the wait cursor goes.
  not_waiting() { [ "$(cursor_look)" != "$held_cursor" ]; }
  wait_until 300 "the cursor stays $held_cursor after the install" not_waiting
  echo "the cursor was $page_cursor before the install, $held_cursor during its commit, $(cursor_look) after it"
  stop_installer
  kill -9 "$TRACER_PID" 2>/dev/null || true
  echo "ok: the wait cursor while the install commits, the page's own before and after"
}
licence_shown() { [ -n "$(other_window "$MAIN")" ]; }
commit_held() { grep -q "renameat2(" "$DESKTOP/trace.txt"; }

PAGE_GOLDENS="$(dirname "$0")/../../Installer/Source/Pages/PageFrontEnd/Golden"
# white_pixels PICTURE: how many of its pixels are pure white (the hotkey letters and their underlines).
white_pixels() { convert-im6.q16 "$1" -alpha off -fill black +opaque white -fill white -opaque white -format '%[fx:round(mean*w*h)]' info:; }
# The options page's title, which no other page shows.
OptionsTitle=200x60+60+80

keyboard() {
  start_main
  shoot_window "$MAIN" "$SANDBOX/fresh.png" || fail "the window could not be shot"
  local fresh_white
  fresh_white=$(white_pixels "$SANDBOX/fresh.png")
  key_in "$MAIN" Tab

  key_in "$MAIN" Return

  wait_for_look "$MAIN" "$PAGE_GOLDENS/Options.png" "$OptionsTitle" "Tab, Enter on the main page did not open the options"
  window_state_lacks "$MAIN" HIDDEN || fail "Tab, Enter minimised the window"
  key_in "$MAIN" Escape
  off_options() { shoot_window "$MAIN" "$LOOK_FILE" && ! looks_like "$LOOK_FILE" "$PAGE_GOLDENS/Options.png" "$OptionsTitle"; }
  wait_until 200 "Escape did not leave the options" off_options
  wait_for_still "$MAIN"
  shoot_window "$MAIN" "$SANDBOX/cues.png" || fail "the window could not be shot"
  local cues_white
  cues_white=$(white_pixels "$SANDBOX/cues.png")
  # Six hotkey letters, each underlined over its width.
  [ "$cues_white" -ge $((fresh_white + 30)) ] ||
    fail "the hotkeys are not underlined once keys were used: $cues_white white pixels, $fresh_white before (see $SANDBOX/cues.png)"
  key_in "$MAIN" Return
  wait_until 200 "Enter on the main page did not press Install (no licence came)" licence_shown
  stop_installer
  echo "ok: the focus starts on the page's main button, Enter presses it, hotkeys are underlined once keys are used"
}

start_desktop
for check in "${@:-titles}"; do
  case "$check" in
    titles) titles ;;
    caption-tap) caption_tap ;;
    at-rest) at_rest ;;
    busy-cursor) busy_cursor ;;
    keyboard) keyboard ;;
    *) fail "no such case: $check" ;;
  esac
done
