#!/usr/bin/env bash
# The main window's system menu on a desktop (Xvfb and openbox): the window tells the window manager that
# it is moved, minimised and closed, never resized or maximised, and Alt+Space in it opens the window
# manager's menu of it with Restore, Resize and Maximize greyed (compared with a golden of the menu);
# Escape closes the menu, and its Iconify minimises the window.
#   GOLDEN  the folder of the golden (the first argument); KESTRUNE_WRITE_GOLDENS writes it anew
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"
GOLDEN=${1:?the folder of the golden}

SHOTS="$SANDBOX/shots"
mkdir -p "$SHOTS"
start_desktop
start_windowed_installer
wait_for_window_count 1
main=$(installer_windows)
wait_for_still "$main"

# What the window allows, as the window manager read it from the window's hints.
allowed=$(window_property "$main" _NET_WM_ALLOWED_ACTIONS)
for action in MOVE MINIMIZE CLOSE; do
  [[ $allowed == *"_NET_WM_ACTION_$action"* ]] || fail "the window does not allow $action: $allowed"
done
for action in RESIZE MAXIMIZE_HORZ MAXIMIZE_VERT; do
  [[ $allowed != *"_NET_WM_ACTION_$action"* ]] || fail "the window allows $action: $allowed"
done

# open_menu: Alt+Space in the focused window, until the menu shows over its corner.
menu_shows() { shoot_window root "$SHOTS/menu.png" && areas_differ "$SHOTS/menu.png" "$SHOTS/before.png" "$MENU"; }
# menu_as_golden: the menu shows over the corner as its golden shows it.
menu_as_golden() {
  shoot_window root "$SHOTS/menu.png" && convert-im6.q16 "$SHOTS/menu.png" -crop "$MENU" +repage "$SHOTS/menu-part.png" &&
    looks_like "$SHOTS/menu-part.png" "$GOLDEN/SystemMenu.png" "${MENU%%+*}+0+0"
}
open_menu() {
  timeout 10 xdotool windowactivate --sync "$main" 2>/dev/null || true
  # The menu is a window of the window manager's own over the installer's: it is read from the screen,
  # where openbox opens the menu of a key, at the window's top-left corner (read each time: on a loaded
  # machine the window manager may still be placing the window when it first shows).
  read -r -a corner <<<"$(client_geometry "$main")"
  MENU="150x195+$((corner[0] + 1))+$((corner[1] + 1))"
  shoot_window root "$SHOTS/before.png" || fail "the screen could not be shot"
  press_until 200 alt+space "$main" menu_shows
  # Drawn whole and taking the pointer once the screen stands still.
  wait_for_still root
  shoot_window root "$SHOTS/menu.png" || fail "the screen could not be shot"
}

open_menu
if [ -n "${KESTRUNE_WRITE_GOLDENS:-}" ]; then
  convert-im6.q16 "$SHOTS/menu.png" -crop "$MENU" +repage "$GOLDEN/SystemMenu.png"
fi
# A loaded machine may still be drawing the menu when the screen first stands still: it is looked at
# again until it matches, and a menu that never does fails.
wait_until 100 "the system menu does not look like $GOLDEN/SystemMenu.png (it is $SHOTS/menu-part.png)" menu_as_golden

# Escape closes the menu and leaves the window as it was.
timeout 10 xdotool key Escape
menu_gone() { shoot_window root "$SHOTS/after.png" && ! areas_differ "$SHOTS/after.png" "$SHOTS/before.png" "$MENU"; }
wait_until 100 "Escape did not close the menu" menu_gone

# A click on its Iconify (the sixth line) minimises the window. On a loaded machine a click can come
# before openbox takes the pointer in its menu, which then closes without a choice: the menu is opened
# and clicked again, a few times at most.
minimised() { [[ $(window_property "$main" _NET_WM_STATE) == *_NET_WM_STATE_HIDDEN* ]]; }
iconify_from_menu() {
  local try
  for try in 1 2 3 4 5; do
    minimised && return 0
    # Only a click on the menu itself: one that lands on the page could follow a link there.
    menu_as_golden || open_menu
    menu_as_golden || continue
    timeout 10 xdotool mousemove $((corner[0] + 45)) $((corner[1] + 104)) click 1
    for _ in $(seq 30); do minimised && return 0; sleep 0.1; done
  done
  minimised
}
iconify_from_menu || fail "the menu's Iconify did not minimise the window"
