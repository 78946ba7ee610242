#!/usr/bin/env bash
# The whole product by a person's hand: the walk the demo shows (Samples/PageWalk.sh) clicks and keys
# through the installer's window on a virtual screen, from the main page through the licence and the
# install to the complete page, whose Play now starts the installed game and ends the installer. The walk
# must reach its end, the sound the pages played must be there in the recorded mix, and the folder it
# installed into (the one it chose in the folder dialog) must equal, file by file, the one an unattended
# install into the same folder makes; what the account page held stays out of the uninstall data. The
# screenshots stay in the build folder.
source "$(dirname "$0")/EndToEnd.sh"
source "$SAMPLES/PageWalk.sh"
need_tool Xvfb xdotool import compare identify sox

SHOTS="$WORK/PersonsWalk"
rm -rf "$SHOTS"
mkdir -p "$SHOTS"
WALK_PREFIX="$SANDBOX/walk-prefix"
status=0
# The display stack SDL loads (libX11, libdbus, the GL drivers) keeps process-wide state it never frees:
# in sanitizer builds leak checks stay off for the windowed run (the unattended one below keeps them).
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" page_walk "$BIN" "$WALK_PREFIX" "$SHOTS" || status=$?
echo "the screenshots of the walk are in $SHOTS/pages"
[ "$status" -ne 2 ] || need_tool Xvfb xdotool import compare identify
[ "$status" -eq 0 ] || fail "the walk did not reach its end; the installer said: $(cat "$SHOTS/installer.txt")"

# The main page's theme plays while the walk is on it: the mix is not silence.
rms=$(sox -t raw -r 22050 -e signed -b 16 -c 2 "$SHOTS/audio.raw" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
awk -v rms="${rms:-0}" 'BEGIN { exit !(rms > 0.001) }' || fail "the recorded sound is silent (RMS amplitude ${rms:-none})"

# The folder the walk installed into (the one it typed into the folder dialog) from an unattended install.
FOLDER='C:\Games\Ashfall Keep\'
run_installer "--destination=$FOLDER"
expect_status 0
[ -f "$WALK_PREFIX/drive_c/Games/Ashfall Keep/AshfallKeep.exe" ] ||
  fail "the walk did not install into the folder it chose, $FOLDER"
# The two trees differ only where a file names its own prefix (the uninstall data) or holds the time it
# was made (the maps archive, compared by what the archive tool extracts).
UNINSTALL="Program Files/Common Files/Kestrune Entertainment/Ashfall Keep/Uninstall.xml"
described() { describe_tree "$1/drive_c" | grep -vF -e "$LogName" -e "$UNINSTALL" -e Data/Maps.vda; }
walked=$(described "$WALK_PREFIX")
unattended=$(described "$INSTALLER_PREFIX")
[ -n "$unattended" ] || fail "the unattended install left nothing in $FOLDER"
diff <(echo "$walked") <(echo "$unattended") || fail "the walk installed another tree than the unattended install"
# The uninstall data keeps the game's messages only: the walk's visit to the account page (a name and a
# password typed there) leaves nothing of it there.
uninstall_data() { sed "s|$1|PREFIX|g" "$1/drive_c/$UNINSTALL"; }
diff <(uninstall_data "$WALK_PREFIX") <(uninstall_data "$INSTALLER_PREFIX") ||
  fail "the walk's uninstall data differs from the unattended install's"
! grep -E 'VdrkAccount|loginError|keeper|s3cret' "$WALK_PREFIX/drive_c/$UNINSTALL" ||
  fail "the account page's symbols are in the uninstall data"
for prefix in "$WALK_PREFIX" "$INSTALLER_PREFIX"; do
  "$BIN/vdatool" extract "$prefix/drive_c/Games/Ashfall Keep/Data/Maps.vda" "$prefix/maps" >/dev/null ||
    fail "the maps archive in $prefix does not extract"
done
diff -r "$WALK_PREFIX/maps" "$INSTALLER_PREFIX/maps" || fail "the walk's maps archive holds other maps"
echo "the walk through the pages installs what the unattended install does and starts the game"
