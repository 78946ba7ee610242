#!/usr/bin/env bash
# A person at the installer's window on a desktop (a virtual screen with openbox), by its keys, one case
# per argument:
#   failed-then-good  the first install fails (a file stands where its folder must go); Try again on the
#                     complete page, a good folder, Install: the game is installed, every file of it, the
#                     same tree an unattended install into that folder makes, and the run ends with 0
#   cancelled-then-good  the first install is stopped with Cancel and Stop while its file writes are held
#                     (strace delays them); Try again, a good folder, Install: as after a failure
#   automatic-stop    an automatic install (--destination, in the window) held as above: a click on
#                     the progress page's Cancel asks, a click on Stop stops it; the box that tells so is
#                     closed with OK, the run ends with status 1 and the prefix is as it was before
#   leave             Quit, Escape, the page's close button and the window manager's close, each before any
#                     install: the run says it was left with nothing installed and ends with status 3
#   no-begin-sound    installer data without the sound of the Install button: Install still installs
#                     every file, and the output names the sound that was not played
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"

GOOD_FOLDER='C:\Games\Ashfall Keep'
DEFAULT_GAME="$INSTALLER_PREFIX/drive_c/Program Files/Ashfall Keep"
LEFT_MESSAGE="installer: left before installing; nothing was installed"

# The installer in its window, its main window in MAIN.
start_person() {
  start_windowed_installer "$@"
  wait_for_new_window ""
  MAIN=$NEW_WINDOW
}
output() { cat "$WINDOWED_OUTPUT"; }
another_window_shown() { [ -n "$(other_window "$MAIN")" ]; }

# The main page's Install opens the licence, read to its end (End) before Agree takes the focus (Return).
agree_to_licence() {
  press_until 200 i "$MAIN" another_window_shown
  local licence
  licence=$(other_window "$MAIN")
  wait_for_still "$licence"
  key_in "$licence" End
  press_to_close "$licence" Return
}

# In the folder dialog open in DIALOG: the folder typed, OK.
type_folder() {
  wait_for_still "$DIALOG"
  key_in "$DIALOG" --repeat 64 BackSpace
  type_into "$DIALOG" "$1"
  press_to_close "$DIALOG" Return
}

# KEYS... pressed in turn (a key a page that is still loading misses is pressed again) until a dialog
# shows, at most ten rounds; the dialog in DIALOG.
keys_until_dialog() {
  local round key
  DIALOG=""
  for round in $(seq 10); do
    for key in "$@"; do
      key_in "$MAIN" "$key"
      sleep 0.3
    done
    for _ in $(seq 20); do
      DIALOG=$(other_window "$MAIN")
      [ -z "$DIALOG" ] || return 0
      sleep 0.1
    done
  done
  fail "no dialog came after pressing $*; $(output)"
}

# Once the install put the game's program in FOLDER (at most a minute), the complete page's Close.
close_after_install() {
  wait_until 600 "the game was not installed in $1; $(output)" test -f "$1/AshfallKeep.exe"
  key_until_exit "$MAIN" l
  [ "$STATUS" -eq 0 ] || fail "the installer ended with $STATUS after installing; $(output)"
}

# The prefix of the window's run is moved aside; an unattended install into FOLDER in a fresh prefix
# must leave the same tree in drive_c (without the names given, which only the window's run made).
# PREMADE names a folder of drive_c the test made before the window's run, made here too.
PREMADE=""
expect_same_as_unattended() {
  local folder=$1 walked="$SANDBOX/window-prefix"
  shift
  rm -rf "$walked"
  mv "$INSTALLER_PREFIX" "$walked"
  mkdir -p "$INSTALLER_PREFIX/drive_c/Program Files" "$INSTALLER_PREFIX/drive_c/windows/Temp" "$HOME"
  [ -z "$PREMADE" ] || mkdir -p "$INSTALLER_PREFIX/drive_c/$PREMADE"
  run_installer "--destination=$folder"
  expect_status 0
  # The trees differ only where a file names its own prefix (the uninstall data) or holds the time it
  # was made (the maps archive, which expect_install compares by what it holds).
  local uninstall="Program Files/Common Files/Kestrune Entertainment/Ashfall Keep/Uninstall.xml" left
  # The empty lock files of cross-process locks stay by design.
  described() {
    describe_tree "$1/drive_c" | grep -vF -e "$LogName" -e "$uninstall" -e Data/Maps.vda |
      grep -v '\.lock 0 [0-7]* d41d8cd98f00b204e9800998ecf8427e ' || true
  }
  left=$(described "$walked")
  for name in "$@"; do left=$(echo "$left" | grep -vF " $name") || true; done
  diff <(echo "$left") <(described "$INSTALLER_PREFIX") || fail "the window's install differs from the unattended one"
}

failed_then_good() {
  PREMADE=Games
  mkdir -p "$INSTALLER_PREFIX/drive_c/$PREMADE"
  start_person
  agree_to_licence
  keys_until_dialog f
  type_folder 'C:\Games\Doomed\Ashfall Keep'
  # Once the folder was taken, a file comes where its parent must go: the install cannot make it.
  printf 'in the way\n' >"$INSTALLER_PREFIX/drive_c/Games/Doomed"
  keys_until_dialog i
  press_to_close "$DIALOG" Return
  [ ! -e "$INSTALLER_PREFIX/drive_c/Games/Doomed/Ashfall Keep" ] || fail "the failed install left its folder"
  # Try again leads back to the folder page (unless the page asks for another folder by itself).
  keys_until_dialog t f
  type_folder "$GOOD_FOLDER"
  key_in "$MAIN" i
  close_after_install "$GAME"
  expect_install "$GAME"
  expect_no_scratch "$INSTALLER_PREFIX"
  expect_same_as_unattended "$GOOD_FOLDER" Games/Doomed
  echo "ok: after a failed install, Try again installed the game"
}

# How long strace holds each job thread's first file write: the person has this long to stop the
# install, and the install cannot end before.
HELD_MICROSECONDS=15000000

cancelled_then_good() {
  need_tool strace
  start_traced_installer -e trace=fallocate -e "inject=fallocate:delay_enter=$HELD_MICROSECONDS:when=1" --
  wait_for_new_window ""
  MAIN=$NEW_WINDOW
  agree_to_licence
  local tries
  for tries in $(seq 20); do
    key_in "$MAIN" i
    for _ in $(seq 20); do grep -q 'fallocate(' "$DESKTOP/trace.txt" && break 2; sleep 0.1; done
  done
  grep -q 'fallocate(' "$DESKTOP/trace.txt" || fail "the install did not start; $(output)"
  # The install waits for its held writes: Cancel on its page asks, and Stop (the first button) stops it.
  keys_until_dialog c
  press_to_close "$DIALOG" Return
  [ ! -e "$DEFAULT_GAME/AshfallKeep.exe" ] || fail "the stopped install installed the game"
  # Once the held writes are let go the install is undone and says so in a box; the complete page
  # under it offers Try again.
  wait_until 600 "no box told of the stopped install; $(output)" another_window_shown
  press_to_close "$(other_window "$MAIN")" Return
  keys_until_dialog t f
  [ ! -e "$DEFAULT_GAME" ] || fail "the stopped install left its folder"
  type_folder "$GOOD_FOLDER"
  key_in "$MAIN" i
  close_after_install "$GAME"
  expect_install "$GAME"
  expect_no_scratch "$INSTALLER_PREFIX"
  expect_same_as_unattended "$GOOD_FOLDER"
  echo "ok: after a stopped install, Try again installed the game"
}

# The progress page's Cancel and the stop question's Stop (its first button, at the same place of the
# box at any size: 293 of its 329 dialog units across, 146 of its 160 down), clicked with the mouse.
CANCEL_BUTTON="660 525"
click_stop() {
  local size
  read -r -a size <<<"$(window_size "$1")"
  click_in "$1" $((size[0] * 293 / 329)) $((size[1] * 146 / 160))
}

automatic_stop() {
  need_tool strace
  local before
  before=$(describe_prefix)
  start_traced_installer -e trace=fallocate -e "inject=fallocate:delay_enter=$HELD_MICROSECONDS:when=1" -- \
    "--destination=$GameFolder"
  wait_for_new_window ""
  MAIN=$NEW_WINDOW
  wait_until 600 "the install did not start; $(output)" grep -q 'fallocate(' "$DESKTOP/trace.txt"
  until_dialog "$MAIN" "a click on Cancel asked nothing during the automatic install" click_in "$MAIN" $CANCEL_BUTTON
  click_stop "$DIALOG"
  wait_for_window_gone "$DIALOG"
  expect_stopped_automatic_install "$MAIN" "$before" "the stopped automatic install"
  echo "ok: Cancel and Stop clicked during an automatic install stopped it"
}

# The close button in the page's header (window coordinates).
click_page_close() { timeout 10 xdotool mousemove --window "$MAIN" 772 22 click 1 2>/dev/null || true; }
window_manager_close() { wmctrl -i -c "$MAIN" 2>/dev/null || true; }

leave() {
  local way
  for way in q Escape page-close window-close; do
    start_person
    case $way in
      page-close) for _ in $(seq 20); do installer_ended && break; click_page_close; sleep 1; done; wait_for_exit 100 ;;
      window-close) wait_for_still "$MAIN"; window_manager_close; wait_for_exit 200 ;;
      *) key_until_exit "$MAIN" "$way" ;;
    esac
    [ "$STATUS" -eq 3 ] || fail "$way: exit status $STATUS, not 3; $(output)"
    grep -qxF "$LEFT_MESSAGE" "$WINDOWED_OUTPUT" || fail "$way: the run did not say it was left; $(output)"
    ! grep -q "failed" "$WINDOWED_OUTPUT" || fail "$way: leaving was told as a failure; $(output)"
    [ ! -e "$DEFAULT_GAME" ] || fail "$way: something was installed"
    echo "ok: $way before installing leaves with status 3"
  done
}

no_begin_sound() {
  local data="$SANDBOX/data" source="$SANDBOX/source"
  copy_demo_data "$data" "$source"
  local sound
  sound=$(find "$source" -iname 'BeginInstall.*')
  [ -n "$sound" ] || fail "the demo data has no sound for the Install button"
  rm -f $sound
  pack_demo_data "$data" "$source"
  start_person "--tomes=$data/"
  agree_to_licence
  local tries
  for tries in $(seq 20); do
    key_in "$MAIN" i
    for _ in $(seq 20); do [ -f "$DEFAULT_GAME/AshfallKeep.exe" ] && break 2; sleep 0.1; done
  done
  close_after_install "$DEFAULT_GAME"
  expect_install "$DEFAULT_GAME"
  grep -qF 'installer: the sound Audio\BeginInstall.wav is not played' "$WINDOWED_OUTPUT" ||
    fail "the output does not name the missing sound; $(output)"
  echo "ok: without the Install button's sound the game was installed"
}

start_desktop
for case in "$@"; do
  case $case in
    failed-then-good) failed_then_good ;;
    cancelled-then-good) cancelled_then_good ;;
    leave) leave ;;
    automatic-stop) automatic_stop ;;
    no-begin-sound) no_begin_sound ;;
    *) fail "no such case: $case" ;;
  esac
done
