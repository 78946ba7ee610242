#!/usr/bin/env bash
# A game folder on disks of every size around what the game takes (a small tmpfs of the test's own in a
# private mount namespace, its size stepped across the boundary in small steps): each run either refuses
# the disk before it writes anything (exit 1, the space message, nothing on the disk) or installs the
# whole game (exit 0, every file as packed). The game is one of many files whose sizes are no multiple
# of the disk's block, made as docs/Packaging.md says, so the blocks the files take, not their bytes,
# decide whether the game fits.
source "$(dirname "$0")/EndToEnd.sh"
need_tool md5sum openssl
need_private_mounts

DOC="$SAMPLES/../docs/Packaging.md"
WALK="$SANDBOX/walk"
mkdir -p "$WALK/Game/Data/Sounds" "$WALK/Game/Maps"
# 240 files of 1 to 12,288 bytes (about 1.5 MB in bytes, much more in 4 KiB blocks), in three folders.
RANDOM=53
for i in $(seq 1 240); do
  case $((i % 3)) in
    0) folder=Data ;;
    1) folder=Data/Sounds ;;
    *) folder=Maps ;;
  esac
  head -c $((RANDOM % 12288 + 1)) /dev/urandom >"$WALK/Game/$folder/piece-$i.bin"
done
printf 'My Game\n' >"$WALK/Game/Readme.txt"

# The document's first four blocks: the game archive and the installer data, whose texts say the space
# check's message in words.
SCRIPT="$SANDBOX/package.sh"
{
  echo 'set -euo pipefail'
  awk '/^```sh$/ { inside = 1; block++; next } /^```$/ { inside = 0; next } inside && block <= 3 { print }' "$DOC"
  cat <<'SED'
sed -i '/^<\/localization>/i CertainDiskHas%sButNeeds%sToInstall%s The disk has %2$s free but needs %3$s to install %1$s.' \
  InstallerData/InstallCD/ALL/Localization.xml
SED
  awk '/^```sh$/ { inside = 1; block++; next } /^```$/ { inside = 0; next } inside && block == 4 { print }' "$DOC"
} >"$SCRIPT"
(cd "$WALK" && BUILD="$BIN/.." bash "$SCRIPT") >"$SANDBOX/package.log" 2>&1 || {
  tail -n 20 "$SANDBOX/package.log"
  fail "the game could not be packed as the document says"
}
(cd "$WALK/Game" && find . -type f -print0 | xargs -0 md5sum) >"$SANDBOX/game.md5"
export INSTALLER_PREFIX="$WALK/prefix"
mkdir -p "$INSTALLER_PREFIX/drive_c/Games" "$INSTALLER_PREFIX/drive_c/windows/Temp"
bytes=$(du -sb "$WALK/Game" | cut -f1)
blocks=$(du -s --block-size=1 "$WALK/Game" | cut -f1)

refused=0
installed=0
export CHECK="md5sum --quiet -c '$SANDBOX/game.md5'" GAME_ON_DISK="My Game"
# From well below the bytes of the files to well above the blocks they take, in 32 KiB steps.
for ((kib = bytes / 1024 - 256; kib <= blocks / 1024 + 1536; kib += 32)); do
  run_installer_on_small_disk "size=${kib}k" "--tomes=$WALK/Release/" "--destination=C:\Games\My Game"
  case $STATUS in
    0) installed=$((installed + 1)) ;;
    1)
      [ "$installed" -eq 0 ] || fail "${kib} KiB: refused, though a smaller disk took the game; $(run_report)"
      grep -q "free but needs" "$ERRORS" || fail "${kib} KiB: not refused by the space check; $(run_report)"
      [ ! -s "$SANDBOX/left-on-disk.txt" ] || fail "${kib} KiB: written before the refusal: $(head "$SANDBOX/left-on-disk.txt")"
      refused=$((refused + 1))
      ;;
    3) fail "${kib} KiB: installed, but not whole: $(cat "$SANDBOX/checked.txt")" ;;
    *) fail "${kib} KiB: $(run_report)" ;;
  esac
done
[ "$refused" -gt 0 ] && [ "$installed" -gt 0 ] || fail "the sweep did not cross the boundary: $refused refused, $installed installed"
echo "every disk size either refused before writing ($refused) or installed the whole game ($installed)"
