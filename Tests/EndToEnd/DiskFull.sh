#!/usr/bin/env bash
# The game folder on a file system too small for the game (a small tmpfs mounted in a private mount
# namespace, so nothing outside the test sees it): the install stops with a clear error and exit 1,
# leaves nothing on that file system and changes nothing else in the prefix. The cases (tmpfs options
# and the text the errors file must hold below):
#   too few bytes    the space check before the install refuses the folder
#   too few inodes   the space check passes, and the install runs out of room while it writes the files
#                    (6 inodes) or while it makes their folders (9); the demo needs 12
#   windowed (the argument)  a disk that fills while the install writes, met by a person in the window (too
#                few inodes): the box is headed that the install failed, not that it was stopped (against
#                Golden/DiskFullBox.png), and once its OK is pressed the run ends with status 1 and says it
#                failed, naming the file that could not be made
#   completion-page GOLDEN  the same disk met by a person who chose the folder on the pages: after the
#                box's OK the completion page leads with the box's first line (against GOLDEN, the page
#                goldens' folder), and Close ends the run with status 1
source "$(dirname "$0")/EndToEnd.sh"
need_private_mounts
# The cases of a person at the window.
[ -z "${1:-}" ] || source "$(dirname "$0")/Desktop.sh"

# start_on_full_disk ARGUMENTS...: the installer in its window on a desktop, on a file system of its own
# mounted over the games folder, whose inodes run out.
start_on_full_disk() {
  mkdir -p "$INSTALLER_PREFIX/drive_c/Games" "$SANDBOX/full"
  cat >"$SANDBOX/full/installer" <<WRAP
#!/bin/sh
exec unshare -rm sh -c 'mount -t tmpfs -o size=128m,nr_inodes=9 tmpfs "\$INSTALLER_PREFIX/drive_c/Games" || exit 77; exec "\$0" "\$@"' \
  "$BIN/installer" "\$@"
WRAP
  chmod +x "$SANDBOX/full/installer"
  start_desktop
  BIN="$SANDBOX/full" start_windowed_installer "$@"
}
# close_failure_box BOX: the box is the game's, headed that the install failed (the header only: the
# list's first line names a file the pools happened to write first); its OK closes it.
close_failure_box() {
  [ "$(window_property "$1" WM_NAME)" = '"Ashfall Keep"' ] || fail "the newest window is no box of the game$(installer_said)"
  LOOK_FILE="$WORK/DiskFullBox.png" wait_for_look "$1" "$(dirname "$0")/Golden/DiskFullBox.png" 493x34+0+0 \
    "the box is not headed that the install failed"
  press_to_close "$1" Return
}

case "${1:-}" in
  windowed)
    start_on_full_disk "--destination=$GameFolder"
    wait_for_window_count 2
    close_failure_box "$(installer_windows | tail -n 1)"
    wait_for_exit 100
    [ "$STATUS" -eq 1 ] || fail "the full disk in the window ended with $STATUS, not 1$(installer_said)"
    grep -q "installer: the install failed: The file .* could not be made" "$WINDOWED_OUTPUT" ||
      fail "the run does not say the install failed, and why$(installer_said)"
    stop_desktop
    echo "a full disk met in the window is told as the failure it is"
    exit 0
    ;;
  completion-page)
    GOLDEN=${2:?the folder of the page goldens}
    page_shots DiskFullPage
    # The title and the start of the reason, up to the folder of the file that could not be made.
    REASON="290x80+76+90"
    start_on_full_disk
    wait_for_window_count 1
    MAIN=$(installer_windows)
    wait_for_look "$MAIN" "$GOLDEN/MainPage.png" "$MAIN_PAGE" "the main page did not come$(installer_said)"
    licence_to_folder_page "$MAIN" "$GOLDEN"
    key_in "$MAIN" f
    wait_for_new_window "$MAIN"
    wait_for_still "$NEW_WINDOW"
    key_in "$NEW_WINDOW" --repeat 64 BackSpace
    type_into "$NEW_WINDOW" "$GameFolder"
    press_to_close "$NEW_WINDOW" Return
    key_in "$MAIN" i
    wait_for_new_window "$MAIN"
    close_failure_box "$NEW_WINDOW"
    # The page after the box leads with what the box said first.
    wait_for_look "$MAIN" "$GOLDEN/InstallCompletePage-Failed.png" "$REASON" \
      "the completion page does not lead with the cause$(installer_said)"
    key_until_exit "$MAIN" l
    [ "$STATUS" -eq 1 ] || fail "closing after the failure ended with $STATUS, not 1$(installer_said)"
    stop_desktop
    echo "the page after a full disk leads with the cause"
    exit 0
    ;;
esac

mkdir -p "$INSTALLER_PREFIX/drive_c/Games"
while IFS='|' read -r options reported; do
  before=$(describe_prefix)
  run_installer_on_small_disk "$options" "--destination=$GameFolder"
  [ "$STATUS" -eq 1 ] || fail "$options: exit status $STATUS, not 1; $(run_report)"
  grep -q "$reported" "$ERRORS" || fail "$options: the errors file does not say '$reported'; $(run_report)"
  [ ! -s "$SANDBOX/left-on-disk.txt" ] || fail "$options: left on the full file system: $(cat "$SANDBOX/left-on-disk.txt")"
  after=$(describe_prefix)
  [ "$before" = "$after" ] || fail "$options: the prefix changed: $(diff <(echo "$before") <(echo "$after"))"
done <<'CASES'
size=32k|free but needs
size=128m,nr_inodes=6|could not be made
size=128m,nr_inodes=9|could not be made
CASES
echo "a full disk stops the install cleanly"
