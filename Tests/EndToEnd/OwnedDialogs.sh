#!/usr/bin/env bash
# The installer's dialogs as a person meets them on a desktop (openbox on a virtual screen, driven with
# xdotool, read with xprop and xwininfo). The licence, the folder dialog, the progress dialog, the stop
# question and the error box of a failed install each open as a dialog window of the one it belongs
# over (a transient of it, of the dialog type, with the installer's icon as the main window has it),
# centred on it, also after the main window was dragged
# elsewhere; a click on the window under a dialog leaves the dialog on top, and a modal one takes the
# focus back; a dialog of a fixed size offers no maximise. A second start of the installer brings the
# first one's minimised window back to the front and ends.
# The install is held at its start: its game archive is a named pipe, which the test fills with junk
# once it is done with the dialogs of the running install, and the install fails on it. The product data
# leaves out ProgressBarInMainWindow, so the progress is shown in its dialog.
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"
need_tool xwininfo identify

DATA="$SANDBOX/data"
mkdir -p "$DATA"
cp -R "$BIN/Installer Tome.vda" "$BIN/DirectX" "$DATA/"
mkfifo "$DATA/Ashfall Keep.vda"
grep -v ProgressBarInMainWindow "$SAMPLES/InstallerData/InstallCD/ALL/ProductData.xml" >"$SANDBOX/ProductData.xml"
ARGUMENTS=("--tomes=$DATA/" "--externalproductdataxml=$SANDBOX/ProductData.xml")

start_desktop
start_windowed_installer "${ARGUMENTS[@]}"
wait_for_window_count 1
main=$(installer_windows)
# The large image (32 pixels, the second of 48, 32 and 16) of the demo's Installer.ico, as ImageMagick
# reads it from the data.
"$BIN/vdatool" extract "$BIN/Installer Tome.vda" "$SANDBOX/tome" >/dev/null || fail "the installer data does not extract"
ICON="$(find "$SANDBOX/tome" -name Installer.ico)[1]"
window_icon_is "$main" "$ICON" ||
  fail "the main window does not show the installer's icon (_NET_WM_ICON of $(window_icon_size "$main"))"

# The newest window of the installer that is not one of the windows given, empty when there is none.
other_window() { installer_windows | grep -vxF -f <(printf '%s\n' "$@") | tail -n 1; }
new_window_shown() { [ -n "$(other_window "$@")" ]; }
# open_with KEY WHAT OPEN...: presses KEY in the main window until a window other than the OPEN ones
# shows (the page takes keys only once it is drawn; while a dialog is up it takes none), in DIALOG.
open_with() {
  local key=$1 what=$2 tries
  shift 2
  for tries in $(seq 10); do
    press_keys "$main" "$key" || true
    local waited=0
    until new_window_shown "$@" || [ "$waited" -ge 30 ]; do
      waited=$((waited + 1))
      sleep 0.1
    done
    new_window_shown "$@" && break
  done
  wait_until 200 "the $what did not open" new_window_shown "$@"
  DIALOG=$(other_window "$@")
}

# expect_owned DIALOG OWNER WHAT: a dialog-type transient of OWNER, centred on it.
expect_owned() {
  [ "$(transient_owner "$1")" = "$2" ] ||
    fail "the $3 is not a transient of its owner $2 (WM_TRANSIENT_FOR: $(transient_owner "$1"))"
  window_property "$1" _NET_WM_WINDOW_TYPE | grep -qw _NET_WM_WINDOW_TYPE_DIALOG ||
    fail "the $3 is not of the dialog type: $(window_property "$1" _NET_WM_WINDOW_TYPE)"
  window_icon_is "$1" "$ICON" || fail "the $3 does not show the installer's icon (_NET_WM_ICON of $(window_icon_size "$1"))"
  # Placed once its frame is known, just after it shows.
  centred() { centred_over "$1" "$2" 2; }
  wait_until 50 "the $3 (first at $(client_geometry "$1")) did not come centred on its owner" \
    centred "$1" "$2"
}
# expect_no_maximise DIALOG WHAT [fixed]: the dialog asks the window manager not to offer a maximise
# (the functions of its Motif hints lack it: openbox keeps the maximise of any window it can resize, other
# window managers drop it); a fixed one cannot be resized, so openbox offers neither.
expect_no_maximise() {
  local hints actions
  hints=$(window_property "$1" _MOTIF_WM_HINTS)
  IFS=', ' read -r -a hints <<<"$hints"
  [ "${#hints[@]}" -ge 2 ] && (((hints[0] & 1) && !(hints[1] & 16))) ||
    fail "the $2 does not withhold the maximise: _MOTIF_WM_HINTS $(window_property "$1" _MOTIF_WM_HINTS)"
  [ -n "${3:-}" ] || return 0
  actions=$(window_property "$1" _NET_WM_ALLOWED_ACTIONS)
  [ -n "$actions" ] || fail "the window manager lists no actions of the $2"
  ! echo "$actions" | grep -qE "_NET_WM_ACTION_(MAXIMIZE|RESIZE)" || fail "the $2 can be maximised or resized: $actions"
}
dialog_on_top() { [ "$(topmost_of "$main" "$@")" = "$1" ]; }
dialog_active() { [ "$(active_window)" = "$1" ]; }
# expect_on_top_after_click DIALOG WHAT [focus] [UNDER...]: a click on the main page leaves the dialog
# above the main window (and the dialogs UNDER it); with focus, the dialog has the focus again too.
expect_on_top_after_click() {
  local dialog=$1 what=$2 focus=${3:-}
  shift 2
  [ -z "$focus" ] || shift
  click_and_wait_for_restack "$main" 20 300
  dialog_on_top "$dialog" "$@" ||
    fail "a click on the main window put it over the $what: $(stacking_order | tr '\n' ' ')"
  [ -z "$focus" ] || wait_until 50 "the $what did not take the focus back from the main window" dialog_active "$dialog"
}

# The licence, over the main page where it opened.
open_with i licence "$main"
licence=$DIALOG
expect_owned "$licence" "$main" licence
expect_no_maximise "$licence" licence
expect_on_top_after_click "$licence" licence focus
key_in "$licence" End
key_closing "$licence" Return
wait_until 200 "the licence did not close" window_gone "$licence"

# The folder dialog, after the main window was dragged into a corner.
timeout 10 xdotool windowmove "$main" 30 40 2>/dev/null
main_moved() { [ "$(client_geometry "$main" | cut -d' ' -f1,2)" = "30 40" ]; }
wait_until 100 "the main window did not move" main_moved
open_with f "folder dialog" "$main"
folder=$DIALOG
expect_owned "$folder" "$main" "folder dialog"
expect_no_maximise "$folder" "folder dialog" fixed
expect_on_top_after_click "$folder" "folder dialog" focus
key_closing "$folder" Escape
wait_until 200 "the folder dialog did not close" window_gone "$folder"

# The install starts and waits for its archive: its progress dialog is up meanwhile.
open_with i "progress dialog" "$main"
progress=$DIALOG
expect_owned "$progress" "$main" "progress dialog"
expect_on_top_after_click "$progress" "progress dialog"

# Closing the window asks whether to stop, over the progress dialog; Escape answers Resume.
timeout 10 wmctrl -i -c "$main"
wait_until 200 "the stop question did not open" new_window_shown "$main" "$progress"
question=$(other_window "$main" "$progress")
expect_owned "$question" "$progress" "stop question"
expect_no_maximise "$question" "stop question"
expect_on_top_after_click "$question" "stop question" focus "$progress"
key_closing "$question" Escape
wait_until 200 "the stop question did not close" window_gone "$question"

# The archive turns out to be junk: the install fails, and its error box comes up.
# (bounded: should the install never read it, the writer must not wait for ever)
timeout 120 bash -c 'head -c 65536 /dev/zero | tr "\0" x >"$1"' feeder "$DATA/Ashfall Keep.vda" &
wait_until 300 "no error box came after the install failed" new_window_shown "$main" "$progress"
error_box=$(other_window "$main" "$progress")
owner=$(transient_owner "$error_box")
[ "$owner" = "$main" ] || [ "$owner" = "$progress" ] || fail "the error box is not a transient of an installer window"
expect_owned "$error_box" "$owner" "error box"
expect_no_maximise "$error_box" "error box"
expect_on_top_after_click "$error_box" "error box" focus "$progress"
key_closing "$error_box" Return
wait_until 200 "the error box did not close" window_gone "$error_box"

# A second start while the first one's window is minimised brings that window back and ends.
timeout 10 xdotool windowminimize "$main" 2>/dev/null
main_hidden() { window_property "$main" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; }
wait_until 100 "the main window did not minimise" main_hidden
status=0
SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy timeout 60 "$BIN/installer" "${ARGUMENTS[@]}" >"$SANDBOX/second.txt" 2>&1 ||
  status=$?
[ "$status" -eq 1 ] || fail "the second start ended with $status, not 1: $(cat "$SANDBOX/second.txt")"
grep -q "another installer of this product is running" "$SANDBOX/second.txt" ||
  fail "the second start did not say why it ended: $(cat "$SANDBOX/second.txt")"
main_in_front() { ! main_hidden && xwininfo -id "$main" | grep -q IsViewable && dialog_active "$main"; }
wait_until 50 "the second start did not bring the first window to the front" main_in_front
# The first installer is left as a person leaves it: by closing its window.
timeout 10 wmctrl -i -c "$main"
wait_for_exit 200
echo "every dialog stood over its owner, and the second start brought the first window forward"
