#!/usr/bin/env bash
# A person who does not agree to the licence, in the installer's window on a desktop (openbox): the main
# page's Install opens the licence, and I Disagree (clicked with the mouse) leads to a page that says the
# licence was declined, not that an install failed; its one way on, Read again, shows the licence again,
# and Escape there declines it once more. Agreeing at last leads to the folder page, whose Back leads to
# the main page, whose Install asks for the licence once more. Nothing is installed all the while. The
# pages are told by their look against the page goldens (drawn by the headless window and checked by eye).
#   GOLDEN  the folder of the page goldens (the first argument)
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"
GOLDEN=${1:?the folder of the page goldens}
page_shots DeclinedLicence

# The parts of the 800 x 600 pages that tell them apart.
TITLE_AND_LINES="700x110+60+80"   # a page's title and its first two lines
TITLE="400x50+60+80"              # a page's title

# decline_by HOW: the licence window that came last is left by HOW (disagree: its I Disagree button,
# clicked; escape: its Escape key); then it is gone and the main window says the licence was declined.
decline_by() {
  local licence=$NEW_WINDOW size
  if [ "$1" = disagree ]; then
    # I Disagree sits at dialog units (238, 273) to (296, 287) of the 452 x 294 the licence measures.
    read -r -a size <<<"$(window_size "$licence")"
    click_in "$licence" $((size[0] * 267 / 452)) $((size[1] * 280 / 294))
  else
    key_closing "$licence" Escape
  fi
  wait_for_window_gone "$licence"
  wait_for_look "$MAIN" "$GOLDEN/InstallCompletePage-Declined.png" "$TITLE_AND_LINES" \
    "after the licence was left by $1 the page does not say it was declined"
  shoot_window "$MAIN" "$SHOTS/declined-by-$1.png"
}
# licence_shown: the installer shows a window over the main one, titled as the licence.
licence_shown() {
  wait_for_new_window "$MAIN"
  xprop -id "$NEW_WINDOW" _NET_WM_NAME | grep -qF '"End User License Agreement"' ||
    fail "the window that came is not the licence: $(xprop -id "$NEW_WINDOW" _NET_WM_NAME)"
}
nothing_installed() {
  local installed
  installed=$(find "$INSTALLER_PREFIX/drive_c" \( -name AshfallKeep.exe -o -name Uninstall.xml -o -name '*.lnk' \) -print)
  [ -z "$installed" ] || fail "a declined licence installed: $installed"
}

start_desktop
start_windowed_installer
wait_for_window_count 1
MAIN=$(installer_windows)
wait_for_look "$MAIN" "$GOLDEN/MainPage.png" "$MAIN_PAGE" "the main page did not come"

key_in "$MAIN" i
licence_shown
decline_by disagree
nothing_installed

# The declined page's way on is the licence again; Escape declines it as well.
key_in "$MAIN" r
licence_shown
decline_by escape
nothing_installed

# Agreed at last: the folder page. Back from there, the main page's Install asks again.
key_in "$MAIN" r
licence_shown
key_in "$NEW_WINDOW" End
key_closing "$NEW_WINDOW" Return
wait_for_window_gone "$NEW_WINDOW"
wait_for_look "$MAIN" "$GOLDEN/InstallerInfo.png" "$TITLE" "agreeing after a decline did not lead to the folder page"
key_in "$MAIN" Escape
wait_for_look "$MAIN" "$GOLDEN/MainPage.png" "$MAIN_PAGE" "the folder page's Back did not lead to the main page"
key_in "$MAIN" i
licence_shown
decline_by disagree
nothing_installed

key_until_exit "$MAIN" l
nothing_installed
echo "a declined licence says so, installs nothing, and every way on shows the licence again"
