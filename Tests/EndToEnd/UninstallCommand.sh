#!/usr/bin/env bash
# The programs list's entry names an uninstall command that the install put there: the demo's own
# uninstaller, beside the uninstall description, a program the desktop can start. Started as the entry
# gives it, it removes the game's files and links and the folders left empty, keeps the player's saved
# game, and last removes the description and itself.
source "$(dirname "$0")/EndToEnd.sh"

run_installer
expect_status 0
found=$("$BIN/RegistryQuery" HKLM 'Software\Microsoft\Windows\CurrentVersion\Uninstall\Ashfall Keep' UninstallString 2>&1) ||
  fail "no UninstallString: $found"
command=${found#*$'\t'}
# The entry quotes the program's path: "C:\...\Uninstall.exe".
[[ $command == \"C:\\*\" ]] || fail "the uninstall command is not a quoted program path: $command"
program=${command#\"C:\\}
program="$INSTALLER_PREFIX/drive_c/${program%\"}"
program=${program//\\//}
[ -f "$program" ] || fail "the uninstall command names $program, which the install did not put there"
[ "$(stat -c %a "$program")" = "$(printf '%o' $((0755 & ~0$(umask))))" ] ||
  fail "the uninstaller has mode $(stat -c %a "$program"), not a program's"
UninstallData=$(dirname "$program")
[ -f "$UninstallData/Uninstall.xml" ] || fail "the uninstaller does not lie beside the uninstall description"

printf 'floor 3, the library\n' >"$GAME/Saves/slot1.keepsave"
said=$("$program" 2>&1) || fail "the uninstaller failed: $said"
[ "$said" = "Ashfall Keep is removed." ] || fail "the uninstaller said: $said"
left=$(cd "$GAME" && find . -mindepth 1 | sort)
[ "$left" = $'./Saves\n./Saves/slot1.keepsave' ] || fail "left in the game folder: $left"
[ -z "$(find "$INSTALLER_PREFIX/drive_c" -name '*.lnk')" ] || fail "links left: $(find "$INSTALLER_PREFIX/drive_c" -name '*.lnk')"
[ ! -e "$UninstallData" ] || fail "the uninstall data is left: $(ls -A "$UninstallData")"
echo "the programs list's uninstall command is the installed uninstaller, and it removes the game"
