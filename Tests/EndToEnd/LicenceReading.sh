#!/usr/bin/env bash
# A person reading the licence in the installer's window on a desktop (openbox): the main page's Install
# opens the licence, drawn from its HTML. I Agree, clicked before the end, does nothing; the wheel and the
# keys scroll the document; at its end the hint changes, a drag over the last line and Ctrl+C put it on
# the desktop's clipboard (read with xclip), the link there opens in the desktop's browser (a stand-in
# xdg-open on PATH writes the address down) and I Agree leads to the folder page.
#   GOLDEN  the folder of the page goldens (the first argument)
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"
need_tool xclip
GOLDEN=${1:?the folder of the page goldens}
page_shots LicenceReading
mkdir -p "$SHOTS/stand-ins"

TITLE="400x50+60+80"        # a page's title

# The desktop's opener the installer finds first on PATH: it only writes down what it is given.
OPENED="$SHOTS/opened.txt"
cat >"$SHOTS/stand-ins/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$OPENED"
EOF
chmod +x "$SHOTS/stand-ins/xdg-open"
export PATH="$SHOTS/stand-ins:$PATH"

start_desktop
start_windowed_installer
wait_for_window_count 1
MAIN=$(installer_windows)
wait_for_look "$MAIN" "$GOLDEN/MainPage.png" "$MAIN_PAGE" "the main page did not come"
key_in "$MAIN" i
wait_for_new_window "$MAIN"
LICENCE=$NEW_WINDOW
wait_for_still "$LICENCE"

# The licence opens at its own size, 452 x 294 dialog units; its places below are in those units.
read -r -a size <<<"$(window_size "$LICENCE")"
[ "${size[0]} ${size[1]}" = "678 477" ] || fail "the licence opened at ${size[0]} x ${size[1]}, not 678 x 477"
at() { echo $((size[0] * $1 / 452)) $((size[1] * $2 / 294)); }
DOCUMENT="650x380+12+12"  # inside the document's frame, left of its scroll bar
HINT="660x14+10+413"
# The link in the last line of the demo's licence, seen at the end.
LINK=(293 232)
AGREE=(184 280)

# document_moved SHOT: the document part of the window differs from the one in SHOT (now in $SHOTS/now.png).
document_moved() { shoot_window "$LICENCE" "$SHOTS/now.png" && areas_differ "$1" "$SHOTS/now.png" "$DOCUMENT"; }
still_open() { window_exists "$LICENCE" || fail "I Agree closed the licence before its end$(installer_said)"; }

shoot_window "$LICENCE" "$SHOTS/top.png"
# I Agree before the end, then the wheel: once the scroll shows, the click has been taken, and did nothing.
click_in "$LICENCE" $(at "${AGREE[@]}")
timeout 10 xdotool mousemove --window "$LICENCE" $(at 200 100) click 5 || fail "xdotool could not turn the wheel"
wait_until 100 "the wheel did not scroll the licence" document_moved "$SHOTS/top.png"
still_open
cp "$SHOTS/now.png" "$SHOTS/wheeled.png"
areas_differ "$SHOTS/top.png" "$SHOTS/wheeled.png" "$HINT" && fail "the hint changed before the end"

# The keys: Down scrolls a line, End to the end, where the hint changes.
key_in "$LICENCE" Down
wait_until 100 "Down did not scroll the licence" document_moved "$SHOTS/wheeled.png"
cp "$SHOTS/now.png" "$SHOTS/down.png"
click_in "$LICENCE" $(at "${AGREE[@]}")
key_in "$LICENCE" End
wait_until 100 "End did not scroll the licence" document_moved "$SHOTS/down.png"
hint_changed() { shoot_window "$LICENCE" "$SHOTS/end.png" && areas_differ "$SHOTS/top.png" "$SHOTS/end.png" "$HINT"; }
wait_until 100 "the hint did not change at the end of the licence" hint_changed
still_open

# A drag over the last line selects it, and Ctrl+C puts it on the desktop's clipboard.
read -r -a from <<<"$(at 12 231)"
read -r -a to <<<"$(at 400 231)"
timeout 10 xdotool mousemove --window "$LICENCE" "${from[@]}" mousedown 1 mousemove --window "$LICENCE" "${to[@]}" \
  mouseup 1 || fail "xdotool could not drag over the licence"
key_in "$LICENCE" ctrl+c
LAST_LINE="The latest version of this agreement is at kestrune.example."
clipboard_holds() { [ "$(timeout 10 xclip -o -selection clipboard 2>/dev/null)" = "$1" ]; }
wait_until 100 "the dragged line did not reach the clipboard (it holds: $(timeout 10 xclip -o -selection clipboard 2>/dev/null))" \
  clipboard_holds "$LAST_LINE"
[ ! -s "$OPENED" ] || fail "the drag over the link opened it"

# The link at the end goes to the desktop's browser.
click_in "$LICENCE" $(at "${LINK[@]}")
opened() { grep -qxF "https://kestrune.example/ashfall-keep/licence" "$OPENED" 2>/dev/null; }
wait_until 100 "the link was not handed to xdg-open (it got: $(cat "$OPENED" 2>/dev/null))" opened

# Now I Agree leads on to the folder page.
click_in "$LICENCE" $(at "${AGREE[@]}")
wait_for_window_gone "$LICENCE"
wait_for_look "$MAIN" "$GOLDEN/InstallerInfo.png" "$TITLE" "agreeing did not lead to the folder page"
[ "$(grep -c . "$OPENED")" = 1 ] || fail "xdg-open ran more than once: $(cat "$OPENED")"
echo "the licence scrolls with the wheel and the keys, agrees only at its end, copies a dragged line and opens its link in the browser"
