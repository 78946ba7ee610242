#!/usr/bin/env bash
# The installer in its window on a desktop (Xvfb and openbox), met as a person meets it, with the mouse
# and the keyboard:
#   folder-dialog     the folder dialog, reached from the folder page: a folder no one can write, one under
#                     a file and one on a drive that is not there each show their own reason in place of the
#                     prompt and keep OK off (Return leaves the dialog up); a good folder then closes it.
#   folder-edit       the folder dialog's field edits as a text field: Ctrl+A and typing replace the
#                     folder, Home, End, Shift+End and Delete work where the caret is, Ctrl+C puts the
#                     folder on the desktop's clipboard (read with xclip), Ctrl+V takes what xclip put
#                     there, a click places the caret; the game then installs into the folder so edited.
#   directx-cancel    an old DirectX (machine.ini in the prefix): the DirectX question shows under the
#                     product's name once the licence is agreed, and Cancel the install ends without an
#                     install or a DirectX setup.
#   directx-continue  the same question; Continue without it leads to an install, without a DirectX setup,
#                     and the installation log says what was decided.
#   directx-close     the question's close box installs DirectX, as its first button does.
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"
mode=${1:?which check}

Installed="$INSTALLER_PREFIX/drive_c/Program Files/Ashfall Keep"
SHOTS="$SANDBOX/shots"
mkdir -p "$SHOTS"
[ "${mode#directx}" = "$mode" ] || printf 'directx_version = 40008,0\n' >"$INSTALLER_PREFIX/machine.ini"

start_desktop
start_windowed_installer
wait_for_window_count 1
main=$(installer_windows)

# The main page's Install opens the licence; its end read (End), Agree (Return) closes it.
press_until 300 i "$main" window_count_is 2
licence=$(installer_windows | grep -vx "$main" | tail -n 1)
key_in "$licence" End
key_closing "$licence" Return
licence_gone() { ! installer_windows | grep -qx "$licence"; }
wait_until 200 "the licence did not close on Agree" licence_gone

case $mode in
folder-dialog)
  mkdir -p "$INSTALLER_PREFIX/drive_c/Games"
  echo "a file, not a folder" >"$INSTALLER_PREFIX/drive_c/Games/notes.txt"
  press_until 300 f "$main" window_titled_shows "Where to install"
  dialog=$WINDOW
  # Areas of the dialog's client area: the prompt (or the reason), the OK button, the folder typed.
  prompt=532x35+13+11 ok=144x22+114+385 edit=337x22+10+48
  # type_folder TEXT NAME: the typed folder replaced by TEXT; once the dialog has settled on it, shot as NAME.
  type_folder() {
    key_in "$dialog" --repeat 64 BackSpace
    timeout 30 xdotool type --window "$dialog" --delay 20 "$1"
    key_in "$dialog" End
    settled_on "$2"
  }
  settled_on() {
    local tries=0
    shoot_window "$dialog" "$SHOTS/$1.png" || fail "no shot of the folder dialog"
    until sleep 0.3 && shoot_window "$dialog" "$SHOTS/again.png" &&
          [ "$(compare -metric AE "$SHOTS/$1.png" "$SHOTS/again.png" null: 2>&1)" = "0" ]; do
      tries=$((tries + 1))
      [ "$tries" -le 60 ] || fail "the folder dialog did not settle on $1"
      cp "$SHOTS/again.png" "$SHOTS/$1.png"
    done
  }
  type_folder 'C:\Games\Ashfall Keep' good
  for bad in unwritable:'Z:\proc\Ashfall Keep' file-in-the-way:'C:\Games\notes.txt\Ashfall Keep' missing-drive:'Q:\Ashfall Keep'; do
    name=${bad%%:*}
    type_folder "${bad#*:}" "$name"
    areas_differ "$SHOTS/good.png" "$SHOTS/$name.png" "$prompt" || fail "$name: the prompt shows no reason"
    areas_differ "$SHOTS/good.png" "$SHOTS/$name.png" "$ok" || fail "$name: OK looks as it does for a good folder"
    # Return does not press an OK that is off: the dialog stays and takes what is typed next.
    key_in "$dialog" Return
    timeout 10 xdotool type --window "$dialog" "x"
    edit_changed() { shoot_window "$dialog" "$SHOTS/after.png" && areas_differ "$SHOTS/$name.png" "$SHOTS/after.png" "$edit"; }
    wait_until 100 "$name: the folder dialog took no keys after Return" edit_changed
    window_count_is 2 || fail "$name: Return closed the folder dialog with OK off"
  done
  # Three reasons, three texts; the OK button looks the same (off) for each.
  areas_differ "$SHOTS/unwritable.png" "$SHOTS/file-in-the-way.png" "$prompt" || fail "unwritable and file-in-the-way say the same"
  areas_differ "$SHOTS/unwritable.png" "$SHOTS/missing-drive.png" "$prompt" || fail "unwritable and missing-drive say the same"
  areas_differ "$SHOTS/file-in-the-way.png" "$SHOTS/missing-drive.png" "$prompt" || fail "file-in-the-way and missing-drive say the same"
  ! areas_differ "$SHOTS/unwritable.png" "$SHOTS/missing-drive.png" "$ok" || fail "OK is drawn differently for two refused folders"
  # A good folder again: the prompt comes back, and OK closes the dialog.
  type_folder 'C:\Games\Ashfall Keep' good-again
  ! areas_differ "$SHOTS/good.png" "$SHOTS/good-again.png" "$prompt" || fail "the prompt did not come back for a good folder"
  key_closing "$dialog" Return
  wait_until 200 "OK did not close the folder dialog for a good folder" window_titled_gone "Where to install"
  timeout 10 wmctrl -i -c "$main"
  wait_for_exit 300
  echo "the folder dialog tells each refused folder's reason and keeps OK off until the folder is good"
  ;;
folder-edit)
  need_tool xclip
  press_until 300 f "$main" window_titled_shows "Where to install"
  dialog=$WINDOW
  clipboard_holds() { [ "$(timeout 10 xclip -o -selection clipboard 2>/dev/null)" = "$1" ]; }
  # The folder replaced, then mended at its start and its end.
  key_in "$dialog" ctrl+a
  type_into "$dialog" 'Games\Ashfall'
  key_in "$dialog" Home
  type_into "$dialog" 'C:\'
  key_in "$dialog" End
  type_into "$dialog" ' Keep'
  key_in "$dialog" ctrl+a ctrl+c
  wait_until 100 "Ctrl+C did not put the edited folder on the clipboard" clipboard_holds 'C:\Games\Ashfall Keep'
  # Emptied from where the caret is (Home, Shift+End, Delete), then pasted from what another program
  # put on the clipboard, and mended where a click put the caret.
  key_in "$dialog" Home shift+End Delete
  printf '%s' '\Games\Ashfall Keep' | xclip -i -selection clipboard -quiet 2>/dev/null &
  clipboard_pid=$!
  wait_until 100 "xclip did not take the clipboard" clipboard_holds '\Games\Ashfall Keep'
  key_in "$dialog" ctrl+v
  click_in "$dialog" 14 59  # the field's left end: the caret goes before the text
  type_into "$dialog" 'C:'
  key_in "$dialog" End shift+Left shift+Left shift+Left shift+Left Delete
  type_into "$dialog" 'Keep'
  kill "$clipboard_pid" 2>/dev/null || true
  key_closing "$dialog" Return
  wait_until 200 "OK did not close the folder dialog" window_titled_gone "Where to install"
  Edited="$INSTALLER_PREFIX/drive_c/Games/Ashfall Keep"
  game_installed() { [ -e "$Edited/AshfallKeep.exe" ]; }
  press_until 600 i "$main" game_installed
  # The install has ended once its log is written; a close before that would ask to cancel it.
  logged() { [ -s "$Edited/$LogName" ]; }
  wait_until 600 "the install into the edited folder wrote no installation log" logged
  [ ! -e "$Installed" ] || fail "the game went to $Installed, not to the edited folder"
  timeout 10 wmctrl -i -c "$main"
  wait_for_exit 300
  echo "the folder field edits with keys, a click and the clipboard, and the game installs into the folder typed"
  ;;
directx-*)
  wait_for_window_titled "Ashfall Keep"
  question=$WINDOW
  shoot_window "$question" "$SHOTS/question.png" || fail "no shot of the DirectX question"
  [ "$(identify -format '%wx%h' "$SHOTS/question.png")" = "291x245" ] ||
    fail "the DirectX question is $(identify -format '%wx%h' "$SHOTS/question.png"), not 194 x 151 dialog units"
  # A dialog of the main window, centred over it (the window manager's frames aside).
  [ "$(transient_owner "$question")" = "$main" ] || fail "the DirectX question is not a dialog of the main window"
  wait_until 50 "the DirectX question is not centred over the main window" centred_over "$question" "$main" 2
  question_gone() { ! installer_windows | grep -qx "$question"; }
  setup_ran() { grep -q '^directx-setup' "$INSTALLER_PREFIX/system-changes.log" 2>/dev/null; }
  case $mode in
  directx-cancel)
    click_in "$question" 145 217
    wait_until 200 "Cancel the install did not close the DirectX question" question_gone
    timeout 10 wmctrl -i -c "$main"
    wait_for_exit 200
    [ ! -e "$Installed" ] || fail "a cancelled install left $Installed"
    ! setup_ran || fail "a cancelled install ran the DirectX setup"
    grep -q "cancelled" "$WINDOWED_OUTPUT" || fail "the run did not say it was cancelled: $(cat "$WINDOWED_OUTPUT")"
    echo "Cancel the install in the DirectX question ends the run without an install"
    ;;
  directx-continue)
    click_in "$question" 145 185
    wait_until 200 "Continue without it did not close the DirectX question" question_gone
    game_installed() { [ -e "$Installed/AshfallKeep.exe" ]; }
    press_until 600 i "$main" game_installed
    logged() { grep -q "is installed: the player chose to go on without it." "$Installed/$LogName" 2>/dev/null; }
    wait_until 600 "the installation log does not say the player went on without DirectX" logged
    ! setup_ran || fail "going on without DirectX ran its setup"
    timeout 10 wmctrl -i -c "$main"
    wait_for_exit 300
    echo "Continue without it in the DirectX question installs the game without DirectX, and the log says so"
    ;;
  directx-close)
    timeout 10 wmctrl -i -c "$question"
    wait_until 200 "the close box did not close the DirectX question" question_gone
    wait_until 200 "the close box did not install DirectX" setup_ran
    timeout 10 wmctrl -i -c "$main"
    wait_for_exit 300
    echo "the DirectX question's close box installs DirectX"
    ;;
  *) fail "no check $mode" ;;
  esac
  ;;
*) fail "no check $mode" ;;
esac
