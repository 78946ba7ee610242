#!/usr/bin/env bash
# The main job on the sample data: the installer installs the demo game, unattended, from the installer
# data the build placed beside it, into a scratch prefix (build/demo-install, made afresh each time; the
# home, XDG and temporary folders point into it, so nothing outside changes). Then it shows what the
# install left: the game folder, the maps archive, the shortcuts and desktop entries, the registry values,
# the firewall and game library records. Then, where Xvfb, xdotool and ImageMagick are there, a person's
# walk through the pages: the installer opens in a window on a virtual screen, its hotkeys lead from page
# to page, a name and a password are typed on the account page, and a screenshot of each page it reaches
# goes to build/demo-install/pages. Takes the build's
# bin folder.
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
PAGES="$SCRATCH/pages"
mkdir -p "$PAGES"
page_walk() {
  local tool
  for tool in Xvfb xdotool import compare; do
    if ! command -v "$tool" >/dev/null; then
      echo "(no $tool here: the page screenshots are left out)"
      return 0
    fi
  done
  local prefix="$SCRATCH/pages-prefix" xvfb_pid installer_pid window shots=0 previous=""
  mkdir -p "$prefix/drive_c/Program Files" "$prefix/home" "$prefix/tmp"
  # Xvfb names its display on the descriptor it is given once it takes clients.
  Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp -noreset 5>"$SCRATCH/xvfb-display" 2>/dev/null &
  xvfb_pid=$!
  local tries=0
  until grep -q . "$SCRATCH/xvfb-display" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
      echo "(Xvfb did not start: the page screenshots are left out)"
      return 0
    fi
    sleep 0.1
  done
  export DISPLAY=":$(head -n 1 "$SCRATCH/xvfb-display")"
  INSTALLER_PREFIX="$prefix" HOME="$prefix/home" XDG_DATA_HOME="$prefix/home/.local/share" \
    XDG_CONFIG_HOME="$prefix/home/.config" TMPDIR="$prefix/tmp" SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy \
    "$BIN/installer" >"$SCRATCH/pages-run.txt" 2>&1 &
  installer_pid=$!
  window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$installer_pid" 2>/dev/null | head -n 1 || true)
  if [ -z "$window" ]; then
    echo "(the installer showed no window: see $SCRATCH/pages-run.txt)"
  else
    # shoot NAME: once the window shows a page (a picture of some size) that differs from the last one
    # and has settled (two looks a fifth of a second apart agree, for at most three seconds), it is saved
    # as NN-NAME.png, the first time. False when no new page came within ten seconds.
    shoot() {
      local look="$SCRATCH/look.png" before="$SCRATCH/before.png" waited=0
      until import -window "$window" "$look" 2>/dev/null && [ "$(identify -format %w "$look")" -ge 200 ] &&
            { [ -z "$previous" ] || [ "$(compare -metric AE "$look" "$previous" null: 2>&1)" != "0" ]; }; do
        waited=$((waited + 1))
        if [ "$waited" -gt 100 ]; then
          echo "(no new page came for $1: the walk stops here; see $SCRATCH/pages-run.txt)"
          return 1
        fi
        sleep 0.1
      done
      for waited in $(seq 15); do
        cp "$look" "$before"
        sleep 0.2
        import -window "$window" "$look" 2>/dev/null || return 1
        [ "$(compare -metric AE "$look" "$before" null: 2>&1)" = "0" ] && break
      done
      # A page seen before is only waited for.
      if compgen -G "$PAGES/*-$1.png" >/dev/null; then
        previous="$SCRATCH/seen.png"
        cp "$look" "$previous"
        return 0
      fi
      shots=$((shots + 1))
      previous="$PAGES/$(printf '%02d' "$shots")-$1.png"
      cp "$look" "$previous"
      echo "$previous"
    }
    press() { xdotool key --window "$window" "$1" 2>/dev/null || true; }
    # A click at a point of the page (window coordinates), then text typed there.
    type_at() { xdotool mousemove --window "$window" "$1" "$2" click 1 type --delay 20 "$3" 2>/dev/null || true; }
    # The main page's hotkeys lead to its pages, whose Esc leads back; on the account page a name and
    # a password are typed into its fields.
    shoot MainPage &&
      press o && shoot Options && press Escape && shoot MainPage &&
      press e && shoot Links && press Escape && shoot MainPage &&
      press a && shoot Login && type_at 400 211 keeper && type_at 400 275 s3cret && shoot LoginTyped &&
      press Escape && shoot MainPage && press i && shoot Licence || true
  fi
  kill "$installer_pid" 2>/dev/null || true
  wait "$installer_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
}
echo "== the pages a person sees (screenshots)"
page_walk
echo "demo finished; everything it made is in $SCRATCH, the page screenshots in $PAGES"
