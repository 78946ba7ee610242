#!/usr/bin/env bash
# The shortcuts of an install start what they name, as a desktop starts them: on a virtual screen with a
# window manager, `gio launch` and `dex` run every desktop entry the install wrote (on the desktop and in
# the applications menu), each of which desktop-file-validate accepts. The game's entries start the
# installed game, which says so on its output; the read-me's entry hands the read-me to the desktop's
# opener (here a stand-in that keeps what it was asked to open). The launcher on the desktop is
# executable, as desktops want of a launcher they start without asking. Every entry shows the game's
# icon, the picture installed beside its program, is filed under Game and is named with letters, digits,
# dots and dashes only.
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"
need_tool gio dex desktop-file-validate identify

run_installer
expect_status 0
start_desktop

expect_valid_desktop_entries 3
[ -x "$XDG_DESKTOP_DIR/Ashfall-Keep.desktop" ] || fail "the launcher on the desktop is not executable"
while read -r entry; do
  [[ "$(basename "$entry")" =~ ^[A-Za-z0-9.-]+$ ]] || fail "the entry's file name holds other characters: $entry"
  [ "$(grep -c '^Categories=Game;$' "$entry")" -eq 1 ] || fail "$entry is not filed under Game: $(cat "$entry")"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ "$icon" = "$GAME/AshfallKeep.png" ] || fail "$entry names the icon '$icon', not the game's"
  [ "$(identify -format '%m %wx%h' "$icon" 2>/dev/null)" = "PNG 48x48" ] || fail "the game's icon $icon is no 48x48 PNG"
done <<<"$ENTRIES"

OPENER="$SANDBOX/opener"
OPENED="$SANDBOX/opened.txt"
mkdir -p "$OPENER"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\n' "$OPENED" >"$OPENER/xdg-open"
chmod +x "$OPENER/xdg-open"

said() { grep -qF "$2" "$1" 2>/dev/null; }
launch=0
for launcher in "gio launch" dex; do
  while read -r entry; do
    launch=$((launch + 1))
    out="$SANDBOX/launch-$launch.txt"
    PATH="$OPENER:$PATH" $launcher "$entry" >"$out" 2>&1 </dev/null ||
      fail "$launcher cannot start $entry: $(cat "$out")"
    case "$entry" in
      *"Read-Me.desktop")
        wait_until 100 "$launcher did not hand the read-me to the opener from $entry" said "$OPENED" "$GAME/Readme.txt" ;;
      *)
        wait_until 100 "$launcher did not start the game from $entry" said "$out" "You stand at the gate of Ashfall Keep" ;;
    esac
    rm -f "$OPENED"
  done <<<"$ENTRIES"
done
echo "every shortcut of the install starts what it names through gio launch and dex"
