#!/usr/bin/env bash
# The options page's desktop shortcut, by a person's hand in the installer's window on a desktop
# (openbox): the box comes ticked, and the line under it says a shortcut will be put on the desktop; a
# click clears it and the line says none will be, a second click ticks it again and the line follows.
# Then the install (Install, the licence agreed, Install) makes the desktop shortcut, the link and its
# desktop entry, exactly when the box was left ticked; the start menu's shortcuts come either way. The
# page is told by its look against the page goldens (drawn by the headless window and checked by eye).
#   GOLDEN  the folder of the page goldens (the first argument)
#   CHOICE  cleared (one click: no desktop shortcut) or ticked (two clicks: a desktop shortcut)
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"
need_tool lnkinfo
GOLDEN=${1:?the folder of the page goldens}
CHOICE=${2:?cleared or ticked}
page_shots "ShortcutOption-$CHOICE"

TITLE="400x50+60+80"             # a page's title
SHORTCUT_BOX="640x70+70+325"     # the options page's shortcut box and the line under it
BOX_X=88 BOX_Y=342               # the box itself
DESKTOP_LINK="$INSTALLER_PREFIX/drive_c/users/Public/Desktop/Ashfall Keep.lnk"
DESKTOP_ENTRY="$XDG_DESKTOP_DIR/Ashfall-Keep.desktop"

# box_shows STATE: the box and its line as the options page golden of STATE (ticked, cleared) shows them.
box_shows() {
  local golden=Options.png
  [ "$1" = cleared ] || golden=Options-Shortcut.png
  wait_for_look "$MAIN" "$GOLDEN/$golden" "$SHORTCUT_BOX" "the shortcut box and its line do not both say $1"
  shoot_window "$MAIN" "$SHOTS/options-$1.png"
}
install_log_written() { [ -n "$(find "$INSTALLER_PREFIX/drive_c" -name "$LogName" -print -quit)" ]; }

start_desktop
start_windowed_installer
wait_for_window_count 1
MAIN=$(installer_windows)
wait_for_look "$MAIN" "$GOLDEN/MainPage.png" "$MAIN_PAGE" "the main page did not come"

key_in "$MAIN" o
box_shows ticked
click_in "$MAIN" "$BOX_X" "$BOX_Y"
box_shows cleared
if [ "$CHOICE" = ticked ]; then
  click_in "$MAIN" "$BOX_X" "$BOX_Y"
  box_shows ticked
fi

# Back to the main page, Install, the licence read to its end and agreed, the folder page's Install.
key_in "$MAIN" Escape
wait_for_look "$MAIN" "$GOLDEN/MainPage.png" "$MAIN_PAGE" "the options page's Back did not lead to the main page"
key_in "$MAIN" i
wait_for_new_window "$MAIN"
key_in "$NEW_WINDOW" End
key_closing "$NEW_WINDOW" Return
wait_for_window_gone "$NEW_WINDOW"
wait_for_look "$MAIN" "$GOLDEN/InstallerInfo.png" "$TITLE" "agreeing to the licence did not lead to the folder page"
key_in "$MAIN" i
# The installation log is written once the install has made everything, its shortcuts last.
wait_until 900 "the install did not end" install_log_written
shoot_window "$MAIN" "$SHOTS/installed.png"
key_until_exit "$MAIN" l
[ "$STATUS" -eq 0 ] || fail "the installer ended with $STATUS after the install; it said: $(cat "$WINDOWED_OUTPUT")"

[ -n "$(find "$XDG_DATA_HOME/applications" -name '*.desktop' -print -quit 2>/dev/null)" ] ||
  fail "the install made no start menu entries"
if [ "$CHOICE" = cleared ]; then
  made=$(find "$INSTALLER_PREFIX/drive_c" "$XDG_DESKTOP_DIR" -path '*Desktop*' \( -name '*.lnk' -o -name '*.desktop' \) -print 2>/dev/null || true)
  [ -z "$made" ] || fail "the box was cleared, yet the install put a shortcut on the desktop: $made"
  echo "a cleared box says no shortcut will be made, and the install makes none on the desktop"
else
  [ -f "$DESKTOP_LINK" ] || fail "the box was ticked, yet the install made no desktop link ($DESKTOP_LINK)"
  [ -f "$DESKTOP_ENTRY" ] || fail "the box was ticked, yet the install made no desktop entry ($DESKTOP_ENTRY)"
  # Read whole first: grep -q would leave at its match, and lnkinfo's later writes would fail the pipe.
  link=$(lnkinfo "$DESKTOP_LINK")
  grep -q 'AshfallKeep\.exe' <<<"$link" || fail "the desktop link does not lead to the game: $link"
  echo "a ticked box says the shortcut will be made, and the install puts it on the desktop"
fi
