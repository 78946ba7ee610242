#!/usr/bin/env bash
# An install over an earlier version: every file the file list installs is the new one, what the player
# made stays as it was, and no scratch object of the commit ("*.temp", "*.Trash") is left.
source "$(dirname "$0")/EndToEnd.sh"

plant_earlier_version
saved=$(md5sum <"$GAME/Saves/slot1.keepsave")
notes=$(md5sum <"$GAME/Notes.txt")
run_installer
expect_status 0
expect_success_reported
# The player's files are no part of the expected install: compare without them, then check them.
mkdir -p "$SANDBOX/kept"
mv "$GAME/Saves/slot1.keepsave" "$GAME/Notes.txt" "$SANDBOX/kept/"
expect_install "$GAME"
[ "$(md5sum <"$SANDBOX/kept/slot1.keepsave")" = "$saved" ] || fail "the saved game changed"
[ "$(md5sum <"$SANDBOX/kept/Notes.txt")" = "$notes" ] || fail "the player's notes changed"
expect_no_scratch "$INSTALLER_PREFIX"

# A second install of the same version replaces the files again and still leaves nothing behind; it
# keeps its uninstall data where the first one put it.
run_installer
expect_status 0
expect_install "$GAME"
expect_no_scratch "$INSTALLER_PREFIX"
uninstall_folders=$(ls "$INSTALLER_PREFIX/drive_c/Program Files/Common Files/Kestrune Entertainment")
[ "$uninstall_folders" = "Ashfall Keep" ] || fail "the uninstall data lies in: $uninstall_folders"
[ -f "$INSTALLER_PREFIX/drive_c/Program Files/Common Files/Kestrune Entertainment/Ashfall Keep/Uninstall.xml" ] ||
  fail "the uninstall description is missing"
echo "reinstall as expected"
