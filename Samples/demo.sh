#!/usr/bin/env bash
# The main job on the sample data: the installer installs the demo game, unattended, from the installer
# data the build placed beside it, into a scratch prefix (build/demo-install, made afresh each time; the
# home, XDG and temporary folders point into it, so nothing outside changes). Then it shows what the
# install left: the game folder, the maps archive, the shortcuts and desktop entries, the registry values,
# the firewall and game library records. Then, where Xvfb, xdotool and ImageMagick are there, a person's
# walk through the pages (Samples/PageWalk.sh): the installer opens in a window on a virtual screen and is
# led from page to page, through the licence and the install to its end, where it starts the game; a
# screenshot of each page it reaches goes to build/demo-install/walk/pages. Takes the build's bin folder.
set -euo pipefail
BIN=$(cd "${1:?usage: demo.sh BIN_DIR}" && pwd)
SCRATCH="$(cd "$BIN/.." && pwd)/demo-install"
rm -rf "$SCRATCH"
export INSTALLER_PREFIX="$SCRATCH/prefix"
export HOME="$INSTALLER_PREFIX/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_DESKTOP_DIR="$HOME/Desktop"
export TMPDIR="$SCRATCH/tmp"
mkdir -p "$INSTALLER_PREFIX/drive_c/Program Files" "$HOME" "$TMPDIR"
GAME="$INSTALLER_PREFIX/drive_c/Games/Ashfall Keep"

echo "== $BIN/installer --destination='C:\\Games\\Ashfall Keep' --errors=$SCRATCH/errors.txt"
echo "   (INSTALLER_PREFIX=$INSTALLER_PREFIX)"
status=0
"$BIN/installer" '--destination=C:\Games\Ashfall Keep' "--errors=$SCRATCH/errors.txt" || status=$?
echo "exit status $status"
echo "== the errors file"
cat "$SCRATCH/errors.txt"
[ "$status" -eq 0 ] || exit "$status"

echo "== the game folder ($GAME)"
(cd "$GAME" && find . -mindepth 1 | sort)
echo "== Data/Maps.vda, the game's own archive"
"$BIN/vdatool" list "$GAME/Data/Maps.vda"
echo "== Data/Tower.txt, patched to 1.1"
cat "$GAME/Data/Tower.txt"
echo "== shortcuts"
find "$INSTALLER_PREFIX" -name '*.lnk' | sort | while read -r link; do
  echo "${link#"$INSTALLER_PREFIX"/}"
  if command -v lnkinfo >/dev/null; then lnkinfo "$link" | grep -E 'Local path|Description' || true; fi
done
echo "== desktop entries"
find "$XDG_DESKTOP_DIR" "$XDG_DATA_HOME/applications" -name '*.desktop' 2>/dev/null | sort | while read -r entry; do
  echo "${entry#"$INSTALLER_PREFIX"/}"
  grep -E '^(Name|Exec)=' "$entry"
done
echo "== registry hives"
for hive in current-user local-machine classes-root; do
  echo "-- $hive.reg"
  cat "$INSTALLER_PREFIX/$hive.reg"
done
echo "== firewall and game library records"
cat "$INSTALLER_PREFIX/firewall-applications.txt" "$INSTALLER_PREFIX/game-library.txt"

# --- The pages, as a person sees them --------------------------------------------------------------------
# The walk the end-to-end test checks: into a prefix of its own, the screenshots in $SCRATCH/walk/pages.
source "$(dirname "$0")/PageWalk.sh"
echo "== the pages a person sees (screenshots)"
walk_status=0
page_walk "$BIN" "$SCRATCH/walk-prefix" "$SCRATCH/walk" || walk_status=$?
case $walk_status in
  0) echo "the walk reached the complete page and started the game from it" ;;
  2) echo "(the walk is left out)" ;;
  *) echo "(the walk stopped early: see $SCRATCH/walk/installer.txt)" ;;
esac
echo "demo finished; everything it made is in $SCRATCH, the page screenshots in $SCRATCH/walk/pages"
