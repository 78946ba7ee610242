#!/usr/bin/env bash
# The language page, as a person meets it in the installer's window on a desktop (openbox): it says the
# choice is the game's language and that the pages stay English; Deutsch clicked, Continue, then Install,
# the licence agreed and Install: the game's settings hold German, and the pages are still English. The
# pages are told by their look against the page goldens.
#   GOLDEN  the folder of the page goldens (the first argument)
source "$(dirname "$0")/EndToEnd.sh"
source "$(dirname "$0")/Desktop.sh"
GOLDEN=${1:?the folder of the page goldens}
page_shots GameLanguage

LANGUAGE_PAGE="700x200+60+80"     # the language page's title, its line and its three choices
DEUTSCH_X=90 DEUTSCH_Y=225        # the language page's second choice
DEFAULT_GAME="$INSTALLER_PREFIX/drive_c/Program Files/Ashfall Keep"

start_desktop
start_windowed_installer
wait_for_window_count 1
MAIN=$(installer_windows)
wait_for_look "$MAIN" "$GOLDEN/MainPage.png" "$MAIN_PAGE" "the main page did not come$(installer_said)"
key_in "$MAIN" l
wait_for_look "$MAIN" "$GOLDEN/LangSelection.png" "$LANGUAGE_PAGE" "the language page does not say what it chooses"
click_in "$MAIN" "$DEUTSCH_X" "$DEUTSCH_Y"
key_in "$MAIN" c
wait_for_look "$MAIN" "$GOLDEN/MainPage.png" "$MAIN_PAGE" "Continue did not lead to the main page"
# The folder page after the choice is the English one.
licence_to_folder_page "$MAIN" "$GOLDEN"
key_in "$MAIN" i
wait_until 600 "the game was not installed$(installer_said)" test -f "$DEFAULT_GAME/AshfallKeep.exe"
key_until_exit "$MAIN" l
[ "$STATUS" -eq 0 ] || fail "the installer ended with $STATUS$(installer_said)"
found=$("$BIN/RegistryQuery" HKCU 'Software\Kestrune Entertainment\Ashfall Keep' Language 2>&1) ||
  fail "the game's settings have no language: $found"
[ "$found" = $'REG_SZ\tdeDE' ] || fail "the game's language is \"$found\", not German"
echo "the language page chose the game's language, and said so"
