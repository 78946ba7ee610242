#!/usr/bin/env bash
# A second run on a machine where a person installed the game into a folder of their own choosing, in
# the installer's window on a desktop (openbox), by a person's keys. The first run: Install, the licence
# agreed, Folder..., the chosen folder, Install. Then a file of the game is lost, and the second run finds
# the game: its main page says it is installed (the Installed page names the folder), its folder page
# offers that folder, and Install there repairs the game in place: one copy, which the game's registry
# value, the desktop entry and the programs list all name. A third run repairs it from the Installed
# page's Repair, into the recorded folder. The pages are told by their look against the page goldens.
#   GOLDEN  the folder of the page goldens (the first argument)
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"
GOLDEN=${1:?the folder of the page goldens}
page_shots SecondRun

MAIN_LINK="300x24+76+556"         # the main page's link under the menu: language, or the game installed
# Its words before the hotkey's letter: once keys were used the page underlines the hotkeys, as the
# golden (drawn before any key) does not.
MAIN_LINK_WORDS="160x24+76+556"
FOLDER="440x30+120+174"           # the folder page's install folder (not its button, which may hold the focus)
INSTALLED="700x130+60+80"         # the Installed page's title, its line and the game's folder
DEFAULT_GAME="$INSTALLER_PREFIX/drive_c/Program Files/Ashfall Keep"
Uninstall='Software\Microsoft\Windows\CurrentVersion\Uninstall\Ashfall Keep'

# The installer in its window, its main page shown; the window in MAIN.
start_run() {
  start_windowed_installer
  wait_for_window_count 1
  MAIN=$(installer_windows)
  wait_for_look "$MAIN" "$GOLDEN/MainPage.png" "$MAIN_PAGE" "the main page did not come$(installer_said)"
}
# KEY (the folder page's Install, the Installed page's Repair); once FILE is in the game folder (at most a
# minute), the complete page's Close. A box that lists what the install will replace, before it starts, is
# answered with its Install.
install_and_close() {
  key_in "$MAIN" "$1"
  installed_or_asked() { test -f "$GAME/$1" || [ -n "$(other_window "$MAIN")" ]; }
  wait_until 600 "the install did not put $2 into $GAME$(installer_said)" installed_or_asked "$2"
  if [ ! -f "$GAME/$2" ]; then
    press_to_close "$(other_window "$MAIN")" Return
    wait_until 600 "the install did not put $2 into $GAME$(installer_said)" test -f "$GAME/$2"
  fi
  key_until_exit "$MAIN" l
  [ "$STATUS" -eq 0 ] || fail "the installer ended with $STATUS after installing$(installer_said)"
}
registry_value() { "$BIN/RegistryQuery" "$1" "$2" "$3" 2>&1 | cut -f2-; }

# --- What the documents say a product writes and tests, as the demo does it. The worked example of
# docs/ProductTables.md is the demo's: its product-data lines and its file-list line.
DATA="$SAMPLES/InstallerData/InstallCD"
doc_block() { awk -v info="$2" '$0 == "```" info { inside = 1; next } /^```/ { inside = 0; next } inside { print }' "$1"; }
example=$(doc_block "$SAMPLES/../docs/ProductTables.md" "text second-run product-data")
[ -n "$example" ] || fail "no product data read from docs/ProductTables.md"
while IFS= read -r line; do
  grep -qxF "$line" "$DATA/ALL/ProductData.xml" || fail "the demo's product data lacks the documented line: $line"
done <<<"$example"
line=$(doc_block "$SAMPLES/../docs/ProductTables.md" "xml second-run file-list")
grep -qF "<registry_key" <<<"$line" || fail "no file-list line read from docs/ProductTables.md"
grep -qF "    $line" "$DATA/InstallerFileList/InstallerFileList.xml" || fail "the demo's file list lacks: $line"
# Every condition a demo page tests is one docs/Pages.md says the installer sets, or one the set sets itself.
PAGES_FOLDER="$DATA/ASHK/Global/Unpack"
own=$(grep -hoE '<set(_one_time)?_condition name="[^"]*"|<check_box [^>]*data="[^"]*"' "$PAGES_FOLDER"/*.xml |
  sed -E 's/.*(name|data)="([^"]*)"/\2/; s|.*/||')
documented=$(grep -E '^\|' "$SAMPLES/../docs/Pages.md")
for condition in $(grep -hoE '(true|false)_condition[0-9]?="[^"]*"' "$PAGES_FOLDER"/*.xml | sed 's/.*="//; s/"$//' | sort -u); do
  grep -qF "\`$condition\`" <<<"$documented" || grep -qxF "$condition" <<<"$own" ||
    fail "a demo page tests $condition, which neither the installer nor the page set sets"
done

start_desktop

# --- The first run: the game into C:\Games\Ashfall Keep, chosen in the folder dialog.
start_run
licence_to_folder_page "$MAIN" "$GOLDEN"
key_in "$MAIN" f
wait_for_new_window "$MAIN"
DIALOG=$NEW_WINDOW
wait_for_still "$DIALOG"
key_in "$DIALOG" --repeat 64 BackSpace
type_into "$DIALOG" "$GameFolder"
press_to_close "$DIALOG" Return
install_and_close i AshfallKeep.exe
expect_install "$GAME"
[ ! -e "$DEFAULT_GAME" ] || fail "the first run made the default folder too"
[ "$(registry_value HKCU 'Software\Kestrune Entertainment\Ashfall Keep' Language)" = enUS ] ||
  fail "without a choice the game's language is $(registry_value HKCU 'Software\Kestrune Entertainment\Ashfall Keep' Language)"
first_entry=$(cat "$XDG_DESKTOP_DIR/Ashfall-Keep.desktop")

# --- The second run, after the read-me was lost: the game is found where it is.
rm "$GAME/Readme.txt"
start_run
wait_for_look "$MAIN" "$GOLDEN/MainPage-Installed.png" "$MAIN_LINK" "the main page does not say the game is installed"
key_in "$MAIN" n
wait_for_look "$MAIN" "$GOLDEN/Installed.png" "$INSTALLED" "the Installed page does not name the game's folder"
key_in "$MAIN" Escape
wait_for_look "$MAIN" "$GOLDEN/MainPage-Installed.png" "$MAIN_LINK_WORDS" "Back did not lead to the main page"
licence_to_folder_page "$MAIN" "$GOLDEN"
wait_for_look "$MAIN" "$GOLDEN/InstallerInfo-Installed.png" "$FOLDER" "the folder page does not offer the game's folder"
install_and_close i Readme.txt
shoot_window "$MAIN" "$SHOTS/after.png" 2>/dev/null || true

# One copy, repaired, and everything that names the game names it.
expect_install "$GAME"
[ ! -e "$DEFAULT_GAME" ] || fail "the second run made a second copy in $DEFAULT_GAME"
[ "$(find "$INSTALLER_PREFIX/drive_c" -name AshfallKeep.exe | wc -l)" -eq 1 ] ||
  fail "copies of the game: $(find "$INSTALLER_PREFIX/drive_c" -name AshfallKeep.exe)"
[ "$(registry_value HKLM 'Software\Kestrune Entertainment\Ashfall Keep' InstallPath)" = 'C:\Games\Ashfall Keep\' ] ||
  fail "the game's folder is recorded as $(registry_value HKLM 'Software\Kestrune Entertainment\Ashfall Keep' InstallPath)"
[ "$(registry_value HKLM 'Software\Kestrune Entertainment\Ashfall Keep' GamePath)" = 'C:\Games\Ashfall Keep\AshfallKeep.exe' ] ||
  fail "GamePath is $(registry_value HKLM 'Software\Kestrune Entertainment\Ashfall Keep' GamePath)"
[ "$(registry_value HKLM "$Uninstall" InstallLocation)" = 'C:\Games\Ashfall Keep\' ] ||
  fail "the programs list names $(registry_value HKLM "$Uninstall" InstallLocation)"
expect_valid_desktop_entries 3
[ "$(cat "$XDG_DESKTOP_DIR/Ashfall-Keep.desktop")" = "$first_entry" ] || fail "the desktop entry changed"
grep -qxF "Exec=\"$GAME/AshfallKeep.exe\"" "$XDG_DESKTOP_DIR/Ashfall-Keep.desktop" ||
  fail "the desktop entry does not start the game in its folder: $(cat "$XDG_DESKTOP_DIR/Ashfall-Keep.desktop")"

# --- A third run repairs from the Installed page at once, into the recorded folder (nothing to choose).
rm "$GAME/Data/Keep.ini"
start_run
wait_for_look "$MAIN" "$GOLDEN/MainPage-Installed.png" "$MAIN_LINK" "the third run's main page does not say the game is installed"
key_in "$MAIN" n
wait_for_look "$MAIN" "$GOLDEN/Installed.png" "$INSTALLED" "the third run's Installed page does not name the game's folder"
install_and_close a Data/Keep.ini
expect_install "$GAME"
[ ! -e "$DEFAULT_GAME" ] || fail "the repair made a second copy in $DEFAULT_GAME"
[ "$(registry_value HKLM "$Uninstall" InstallLocation)" = 'C:\Games\Ashfall Keep\' ] ||
  fail "after the repair the programs list names $(registry_value HKLM "$Uninstall" InstallLocation)"
echo "the second run found the game in its folder and repaired it there, and so did the Installed page's Repair"
