#!/usr/bin/env bash
# The game folder on a file system too small for the game (a small tmpfs mounted in a private mount
# namespace, so nothing outside the test sees it): the install stops with a clear error and exit 1,
# leaves nothing on that file system and changes nothing else in the prefix. The cases (tmpfs options
# and the text the errors file must hold below):
#   too few bytes    the space check before the install refuses the folder
#   too few inodes   the space check passes, and the install runs out of room while it writes the files
#                    (6 inodes) or while it makes their folders (9); the demo needs 12
source "$(dirname "$0")/EndToEnd.sh"
need_private_mounts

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
