#!/usr/bin/env bash
# Runs docs/Pages.md as a newcomer would: its `sh` blocks, in order, as one script, build a small game
# that is not the demo (its own pages, written by the document alone) and check its page set with
# check-pages; each `xml example` block, added to that set as a page of its own, is built and drawn with
# nothing told but that no page leads to it; then the `sh window` block's command runs on a desktop
# (Xvfb and openbox), where the main page shows its backdrop and words, and a person's keys lead it
# through the five pages to an installed game that the last page's Play starts.
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"

DOC="$SAMPLES/../docs/Pages.md"
WALK="$SANDBOX/walk"
PAGES="$WALK/InstallerData/InstallCD/PBRN/Global/Unpack"
mkdir -p "$WALK"

# blocks INFO: the lines of the document's blocks whose fence reads ```INFO, one after the other.
blocks() { awk -v info="$1" '$0 == "```" info { inside = 1; next } /^```/ { inside = 0; next } inside { print }' "$DOC"; }

SCRIPT="$SANDBOX/pages.sh"
{
  echo 'set -euxo pipefail'
  blocks sh
} >"$SCRIPT"
grep -q 'check-pages InstallerData' "$SCRIPT" || fail "no command blocks read from $DOC"
status=0
(cd "$WALK" && BUILD="$BIN/.." bash "$SCRIPT") >"$SANDBOX/pages.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || { tail -n 40 "$SANDBOX/pages.log"; fail "the document's commands stopped with exit status $status"; }
grep -q 'InstallerData: the page set is clean' "$SANDBOX/pages.log" || fail "check-pages did not find the set clean"

# The examples, each a page of the set: built and drawn without a word but that nothing leads to them.
examples=0
while IFS= read -r -d '' example; do
  examples=$((examples + 1))
  printf '%s' "$example" >"$PAGES/Example$examples.xml"
done < <(awk '$0 == "```xml example" { inside = 1; next } /^```/ && inside { inside = 0; printf "%c", 0; next }
              inside { print }' "$DOC")
[ "$examples" -gt 0 ] || fail "no examples read from $DOC"
expected=$(for n in $(seq "$examples"); do
  echo "InstallCD\\PBRN\\Global\\Unpack\\Example$n.xml: No page of the set leads to this page."
done)
told=$(PATH="$BIN:$PATH" check-pages "$WALK/InstallerData") && fail "check-pages found unreached examples clean"
diff <(echo "$expected") <(echo "$told") || fail "the document's examples are not clean pages"
rm -f "$PAGES"/Example*.xml

# The window run, as the document gives it, in the document's prefix.
command=$(blocks 'sh window')
[[ "$command" == "installer "* ]] || fail "no window command read from $DOC"
cd "$WALK"
eval "arguments=(${command#installer })"
export INSTALLER_PREFIX="$WALK/prefix" HOME="$WALK/prefix/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_DESKTOP_DIR="$HOME/Desktop"
start_desktop
start_windowed_installer "${arguments[@]}"
wait_for_window_titled "Pebble Run: welcome"
# What a person sees: the page's backdrop, and its words and button labels drawn light on it.
light_pixels() { convert-im6.q16 "$1" -colorspace Gray -threshold 50% -format '%[fx:round(w*h*mean)]' info:; }
page_drawn() {
  shoot_window "$WINDOW" "$LOOK_FILE" &&
    [ "$(convert-im6.q16 "$LOOK_FILE" -format '%[pixel:p{5,5}]' info:)" = "srgb(29,36,48)" ] &&
    [ "$(light_pixels "$LOOK_FILE")" -gt 500 ]
}
wait_until 200 "the main page is not drawn (the last look is $LOOK_FILE)$(installer_said)" page_drawn
press_until 300 i "$WINDOW" window_titled_shows "Pebble Run: ready"
# The install of two files may pass its page before a look catches it.
install_started() { window_titled_shows "Pebble Run: installing" || window_titled_shows "Pebble Run: done"; }
press_until 300 i "$WINDOW" install_started
wait_until 600 "the install did not end on the last page$(installer_said)" window_titled_shows "Pebble Run: done"
GAME_FOLDER="$INSTALLER_PREFIX/drive_c/Program Files/Pebble Run"
[ -x "$GAME_FOLDER/PebbleRun.sh" ] || fail "the game is not in $GAME_FOLDER$(installer_said)"
key_until_exit "$WINDOW" p
[ "$STATUS" -eq 0 ] || fail "the installer ended with $STATUS$(installer_said)"
wait_until 100 "Play did not start the game" test -s "$GAME_FOLDER/started.txt"
grep -q -- '--first' "$GAME_FOLDER/started.txt" || fail "the game did not get the page's options: $(cat "$GAME_FOLDER/started.txt")"
echo "the document's five pages install the game and start it"
