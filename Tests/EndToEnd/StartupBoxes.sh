#!/usr/bin/env bash
# The start-up errors as a person meets them, on a desktop and without one, and the system's requests to
# stop while a box waits for an answer. The arguments name the cases (default: all of them):
#   words       the installer copied alone into an empty folder, and one whose temporary folder does not
#               exist, show a box with its title, header, message and a labelled button; the message, with
#               the real folder, is on standard error while the box is still up.
#   signals     SIGTERM, SIGINT and SIGHUP end the installer within a bound while a start-up box is up,
#               while the licence dialog is up over the main window, and in the middle of an install in the
#               window (injected by strace), which is cancelled without a box waiting for a person.
#   refused-command-line
#               a command line the installer refuses, started on a desktop, is told in a box (as well as on
#               standard error) that a person closes with its button; the run ends with status 2.
#   late-unpack a UI data file the first page does not need, damaged: the main window shows, then the
#               start-up's box over it names the file; once it is closed the run ends with status 1.
#   no-display  without a display the data-less start ends with status 1 and its message on standard
#               error, and a start with its data (and an XDG_RUNTIME_DIR that names nothing) says it needs a
#               display or --errors=FILE; neither waits for a person.
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"

# An installer without its data: the program alone in a folder of its own.
LONE="$SANDBOX/lone"
mkdir -p "$LONE"
cp "$BIN/installer" "$LONE/"
NoDataMessage="No installer data could be found."
NOWHERE="$SANDBOX/no-such-folder"
NoFolderMessage="The folder $NOWHERE/Kestrune could not be made."
# Bounds in tenths of a second: only a safety net for a hang (a run that waits for a person never ends),
# so long enough for a loaded machine, where a run's shutdown can take several seconds.
WindowStopBound=300
RunEndBound=300
# A whole traced install in the window, stopped half-way.
TracedInstallBound=600

# start_lone_installer [ARGUMENTS...]: the data-less installer in its window.
start_lone_installer() { BIN="$LONE" start_windowed_installer "$@"; }
# start_installer_without_temporary_folder: the installer with its data, TMPDIR naming nothing.
start_installer_without_temporary_folder() { TMPDIR="$NOWHERE" start_windowed_installer; }

said() { grep -qF -- "$1" "$WINDOWED_OUTPUT"; }

# expect_startup_box TITLE MESSAGE: the installer's one window is a start-up box with that title; the message
# is on standard error while the box is up, and the box's header, list and button hold words.
expect_startup_box() {
  local title=$1 message=$2 box shot="$DESKTOP/box.png" width height ink
  wait_for_window_count 1
  wait_until 100 "standard error does not have \"$message\" while the box is up: $(cat "$WINDOWED_OUTPUT")" said "$message"
  ! said "<temporary data>" || fail "a folder is named <temporary data>: $(cat "$WINDOWED_OUTPUT")"
  box=$(installer_windows | tail -n 1)
  xprop -id "$box" WM_NAME | grep -qF "\"$title\"" || fail "the box is not titled \"$title\": $(xprop -id "$box" WM_NAME)"
  # A box is shown before it is drawn: the shot waits until it is.
  wait_for_still "$box"
  timeout 10 import -window "$box" "$shot" || fail "the box could not be shot"
  cp "$shot" "$WORK/StartupBox-${title// /}.png"
  read -r width height <<<"$(identify -format '%w %h' "$shot")"
  # The box's parts in its dialog units (329 x 160): the header at 7,10 (303 x 8); the list at 7,26
  # (315 x 108), whose words stand right of the severity pictures (16 pixels and a gap) and inside its
  # frame and scroll bar; the button at 265,139 (57 x 14), whose label stands inside its frame and focus
  # mark.
  local header list button
  header=$(dialog_area "$width" "$height" 7 10 303 8)
  list=$(dialog_area "$width" "$height" 20 26 290 108 4)
  button=$(dialog_area "$width" "$height" 280 142 27 8)
  for part in header list button; do
    ink=$(dark_pixels "$shot" "${!part}")
    [ "$ink" -ge 20 ] || fail "the box's $part has no words ($ink dark pixels in ${!part}); see $WORK/StartupBox-${title// /}.png"
  done
  ink=$(dark_pixels "$shot" "$list")
  [ "$ink" -ge 300 ] || fail "the box's list holds no message ($ink dark pixels); see $WORK/StartupBox-${title// /}.png"
}

# dialog_area WIDTH HEIGHT X Y W H [INSET]: the part of a 329 x 160 dialog shot at WIDTH x HEIGHT that the
# dialog units name, INSET pixels cut from each side, as WxH+X+Y.
dialog_area() {
  local width=$1 height=$2 inset=${7:-0}
  printf '%dx%d+%d+%d\n' $(($5 * width / 329 - 2 * inset)) $(($6 * height / 160 - 2 * inset)) \
    $(($3 * width / 329 + inset)) $(($4 * height / 160 + inset))
}

words() {
  start_desktop
  start_lone_installer
  expect_startup_box Installer "$NoDataMessage"
  kill -TERM "$INSTALLER_PID"
  wait_for_exit "$WindowStopBound"
  [ "$STATUS" -eq 1 ] || fail "the data-less start ended with $STATUS, not 1"

  start_installer_without_temporary_folder
  expect_startup_box "Ashfall Keep" "$NoFolderMessage"
  kill -TERM "$INSTALLER_PID"
  wait_for_exit "$WindowStopBound"
  [ "$STATUS" -eq 1 ] || fail "the start without a temporary folder ended with $STATUS, not 1"
  stop_desktop
}

# The licence dialog over the main window: the main page's "i" opens it once the page is up.
licence_shown() {
  window_count_is 2 && return 0
  press_keys "$(installer_windows | head -n 1)" i || true
  false
}

# The installer in its window, traced: the stop signal named by STOP_SIGNAL arrives at the second write of
# file contents, in the execute phase of its install. (The program strace starts is the built one, which
# finds its data beside itself.)
TRACED="$SANDBOX/traced"
mkdir -p "$TRACED"
printf '#!/bin/sh\nexec strace -f -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIG$STOP_SIGNAL:when=2 "%s" "$@"\n' \
  "$BIN/installer" >"$TRACED/installer"
chmod +x "$TRACED/installer"

signals() {
  need_tool strace
  start_desktop
  local signal
  for signal in TERM INT HUP; do
    STOP_SIGNAL=$signal BIN="$TRACED" start_windowed_installer "--destination=$GameFolder"
    wait_for_exit "$TracedInstallBound"
    [ "$STATUS" -eq 1 ] || fail "SIG$signal during the install: exit status $STATUS, not 1; $(cat "$WINDOWED_OUTPUT")"
    said "The install was stopped" || fail "SIG$signal during the install: the cancel is not told; $(cat "$WINDOWED_OUTPUT")"
    [ ! -e "$GAME" ] || fail "SIG$signal during the install left the game folder"

    start_lone_installer
    wait_for_window_count 1
    wait_until 100 "the start-up box was not told on standard error" said "$NoDataMessage"
    kill "-$signal" "$INSTALLER_PID"
    wait_for_exit "$WindowStopBound"
    [ "$STATUS" -eq 1 ] || fail "SIG$signal with the start-up box up: exit status $STATUS, not 1"

    start_windowed_installer
    wait_for_window_count 1
    wait_until 300 "the licence dialog did not open over the main window: $(cat "$WINDOWED_OUTPUT")" licence_shown
    kill "-$signal" "$INSTALLER_PID"
    wait_for_exit "$WindowStopBound"
    [ "$STATUS" -eq 1 ] || fail "SIG$signal with the licence dialog up: exit status $STATUS, not 1; $(cat "$WINDOWED_OUTPUT")"
  done
  stop_desktop
}

# run_without_display PROGRAM [ENVIRONMENT...]: the program with no display to show on; its output in
# $OUTPUT and its exit status in STATUS, once it ended within the bound.
run_without_display() {
  local program=$1
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER "$@" "$program" >"$OUTPUT" 2>&1 &
  INSTALLER_PID=$!
  wait_for_exit "$RunEndBound"
}

refused_command_line() {
  start_desktop
  start_windowed_installer --no-such-option
  expect_startup_box Installer "--no-such-option: unknown option"
  press_to_close "$(installer_windows | tail -n 1)" Return
  wait_for_exit "$WindowStopBound"
  [ "$STATUS" -eq 2 ] || fail "the refused command line ended with $STATUS, not 2$(installer_said)"
  stop_desktop
}

no_display() {
  run_without_display "$LONE/installer"
  expect_status 1
  grep -qF "$NoDataMessage" "$OUTPUT" || fail "the data-less start without a display: $(run_report)"

  run_without_display "$BIN/installer" "XDG_RUNTIME_DIR=$SANDBOX/no-runtime-folder"
  expect_status 1
  grep -q "needs a display.*--errors=FILE" "$OUTPUT" || fail "the start without a display: $(run_report)"
  [ ! -e "$GAME" ] || fail "the start without a display installed something"
}

# A window shows its first page before the rest of the UI data is unpacked: a sound no page has asked for
# yet is found damaged after the first picture, and that ends the start-up all the same.
late_unpack() {
  local data="$SANDBOX/damaged" source="$SANDBOX/damaged-source" box
  copy_demo_data "$data" "$source"
  truncate -s 100 "$source/InstallCD/ASHK/Global/Unpack/Audio/Hover.ogg"
  pack_demo_data "$data" "$source"
  start_desktop
  start_windowed_installer "--tomes=$data/"
  wait_for_window_count 2
  wait_until 100 "standard error does not name the damaged sound: $(cat "$WINDOWED_OUTPUT")" \
    said 'The sound InstallCD\ASHK\Global\Unpack\Audio\Hover.ogg cannot be read'
  box=$(installer_windows | tail -n 1)
  xprop -id "$box" WM_NAME | grep -qF '"Ashfall Keep"' || fail "the box is not the start-up's: $(xprop -id "$box" WM_NAME)"
  press_to_close "$box" Return
  wait_for_exit "$WindowStopBound"
  [ "$STATUS" -eq 1 ] || fail "the damaged UI data ended the run with $STATUS, not 1$(installer_said)"
  stop_desktop
}

CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(words signals refused-command-line late-unpack no-display)
for which in "${CASES[@]}"; do
  case "$which" in
    words) words ;;
    signals) signals ;;
    refused-command-line) refused_command_line ;;
    late-unpack) late_unpack ;;
    no-display) no_display ;;
    *) fail "no case named $which" ;;
  esac
done
echo "every start-up box has words, and nothing waits once the system asks the installer to stop"
